// The open project's canvas as the assistant acts on it. Edits go through
// the canvas page's undo history once the page is mounted, shown or hidden
// (one step for Ctrl+Z), else straight to the project runner; either way the
// runner saves them. Focusing waits until the canvas page shows.

import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { CanvasEditorSlot } from '../canvas/page/runnerPort';

/** What the open canvas offers the assistant. */
export interface AssistantCanvasPort {
  read(): { projectId: string; projectName: string; nodes: CanvasNode[]; edges: CanvasEdge[] } | null;
  setNodes(change: (nodes: CanvasNode[]) => CanvasNode[]): void;
  commitGraph?(nodes: CanvasNode[], edges: CanvasEdge[]): void;
  persist(): Promise<void>;
  focusNodes?(ids: string[]): void;
  /** Creates, saves and opens a project. */
  createProject(name: string): Promise<{ id: string; name: string } | null>;
  /** Calls back when the open project, or its canvas, changes. */
  subscribe?(listener: () => void): () => void;
}

/** The members of a project runner the assistant uses. */
export interface AssistantRunner {
  readonly document: { id: string; name: string };
  readonly nodes: CanvasNode[];
  readonly edges: CanvasEdge[];
  readonly editor?: CanvasEditorSlot;
  readonly disposed?: boolean;
  setNodes(change: (nodes: CanvasNode[]) => CanvasNode[]): void;
  setEdges(edges: CanvasEdge[]): void;
  persist(): Promise<void>;
  subscribe(listener: () => void): () => void;
}

export interface OpenRunners {
  current(): AssistantRunner | null;
  subscribe(listener: () => void): () => void;
  create(name: string): Promise<AssistantRunner>;
}

export function runnerCanvasPort(projects: OpenRunners): AssistantCanvasPort {
  const open = () => {
    const runner = projects.current();
    return runner && !runner.disposed ? runner : null;
  };
  return {
    read() {
      const runner = open();
      return runner ? { projectId: runner.document.id, projectName: runner.document.name, nodes: runner.nodes, edges: runner.edges } : null;
    },
    setNodes(change) {
      const runner = open();
      if (!runner) return;
      if (runner.editor?.current) runner.editor.current.setNodes(change);
      else runner.setNodes(change);
    },
    commitGraph(nodes, edges) {
      const runner = open();
      if (!runner) return;
      if (runner.editor?.current) return runner.editor.current.commit(nodes, edges);
      runner.setNodes(() => nodes);
      runner.setEdges(edges);
    },
    persist() {
      const runner = open();
      return runner ? runner.persist() : Promise.reject(new Error('当前没有打开的项目。'));
    },
    focusNodes(ids) {
      const slot = open()?.editor;
      if (!slot) return;
      if (slot.current) slot.current.focus(ids);
      else slot.pendingFocus = [...ids];
    },
    createProject: async (name: string) => {
      const runner = await projects.create(name);
      return { id: runner.document.id, name: runner.document.name };
    },
    subscribe(listener) {
      let runner: AssistantRunner | null = null;
      let off = () => {};
      const follow = () => {
        const now = projects.current();
        if (now === runner) return;
        off();
        runner = now;
        off = now ? now.subscribe(listener) : () => {};
      };
      const stop = projects.subscribe(() => {
        follow();
        listener();
      });
      follow();
      return () => {
        stop();
        off();
      };
    },
  };
}

/** What the dock shows depends on: the open project and which of its nodes are selected. */
export function canvasViewKey(port: AssistantCanvasPort | null | undefined): string {
  const graph = port?.read();
  if (!graph) return '';
  return `${graph.projectId}\n${graph.projectName}\n${graph.nodes.filter((n) => n.selected).map((n) => n.id).join(',')}`;
}
