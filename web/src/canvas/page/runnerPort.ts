// The members of the project runner that the canvas page uses. The runner
// owns the document; the page only edits through these.

import type { Viewport } from '../document';
import type { CanvasEdge, CanvasNode } from '../nodes';

export type ListUpdate<T> = T[] | ((current: T[]) => T[]);

/** What a mounted canvas page offers those who edit its canvas from outside: edits through its undo history, and moving the view. */
export interface CanvasEditorSeam {
  /** Replaces the nodes and edges in one undo step. */
  commit(nodes: CanvasNode[], edges: CanvasEdge[]): void;
  setNodes(change: (nodes: CanvasNode[]) => CanvasNode[]): void;
  focus(ids: string[]): void;
}

/** Filled while a canvas page is mounted; a focus asked for meanwhile waits for the next page. */
export interface CanvasEditorSlot {
  current: CanvasEditorSeam | null;
  pendingFocus: string[] | null;
}

export interface CanvasRunnerPort {
  subscribe(listener: () => void): () => void;
  /** A change counter. */
  getSnapshot(): number;
  /** The newest lists and viewport (replaced on every change). */
  readonly nodes: CanvasNode[];
  readonly edges: CanvasEdge[];
  readonly viewport: Viewport;
  setNodes(next: ListUpdate<CanvasNode>): void;
  setEdges(next: ListUpdate<CanvasEdge>): void;
  setViewport(viewport: Viewport): void;
  /** Node id to the last version of every node seen, for undoing removals. */
  readonly archive?: Map<string, CanvasNode>;
  readonly editor?: CanvasEditorSlot;
}

/** An in-memory runner for tests and the browser probe. */
export function memoryRunner(nodes: CanvasNode[] = [], edges: CanvasEdge[] = [], viewport: Viewport = { x: 0, y: 0, zoom: 1 }): CanvasRunnerPort & { changes: number } {
  const listeners = new Set<() => void>();
  const state = { nodes, edges, viewport, changes: 0 };
  const changed = () => {
    state.changes += 1;
    for (const l of [...listeners]) l();
  };
  const apply = <T,>(current: T[], next: ListUpdate<T>) => (typeof next === 'function' ? next(current) : next);
  return {
    subscribe(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    getSnapshot: () => state.changes,
    get nodes() {
      return state.nodes;
    },
    get edges() {
      return state.edges;
    },
    get viewport() {
      return state.viewport;
    },
    get changes() {
      return state.changes;
    },
    setNodes(next) {
      state.nodes = apply(state.nodes, next);
      changed();
    },
    setEdges(next) {
      state.edges = apply(state.edges, next);
      changed();
    },
    setViewport(v) {
      state.viewport = v;
      changed();
    },
    archive: new Map(),
  };
}
