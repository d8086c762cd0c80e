// The project open on the canvas page as the history page sees it: which
// one it is, whether a project operation runs, and adding nodes to it with
// an immediate save. Backed by the root's project runners.
//
//   const open = openProjectPort(projects);
//   open.current();                                   // { id, name, viewport } or null
//   await open.addAndSave(open.current()!.id, nodes, edges);

import type { Viewport } from '../../canvas/document';
import type { CanvasEdge, CanvasNode } from '../../canvas/nodes';
import type { ProjectsController } from './projects';
import type { ProjectDocument } from './runner';

export interface OpenProjectPort {
  subscribe(listener: () => void): () => void;
  /** The open project's last acknowledged document (a new object only when it changes). */
  getSnapshot(): { document: ProjectDocument } | null;
  current(): { id: string; name: string; viewport: Viewport } | null;
  operationRunning(): boolean;
  addAndSave(projectId: string, nodes: CanvasNode[], edges: CanvasEdge[]): Promise<void>;
  create(name: string): Promise<unknown>;
  open(id: string): Promise<unknown>;
}

export function openProjectPort(projects: ProjectsController): OpenProjectPort {
  let last: { document: ProjectDocument } | null = null;
  return {
    subscribe: projects.subscribe,
    getSnapshot: () => {
      const document = projects.current()?.document ?? null;
      if (document !== (last?.document ?? null)) last = document ? { document } : null;
      return last;
    },
    current: () => {
      const runner = projects.current();
      return runner ? { id: runner.document.id, name: runner.document.name, viewport: runner.viewport } : null;
    },
    operationRunning: () => projects.busy(),
    addAndSave: (id, nodes, edges) => projects.addAndSave(id, nodes, edges),
    create: (name) => projects.create(name),
    open: (id) => projects.openOrThrow(id),
  };
}
