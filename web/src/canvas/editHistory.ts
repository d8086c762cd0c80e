// Undo and redo of the canvas structure: which nodes and edges exist, where
// nodes are, sizes, locks, groups, image media, a generation node's choice of
// results and the order of references. Node content and run state are never
// taken back: undoing a move keeps a prompt typed since, or a result arrived.
//
//   const history = new CanvasEditHistory({ getNodes, getEdges, setNodes, setEdges });
//   history.onNodesChange((nodes) => next);   // every change of the lists goes through here
//   history.startDrag(); ... history.stopDrag();
//   history.replay('undo');
// React: useCanvasHistory (./useCanvasHistory.ts).

import { deepCopy, type JsonObject } from '../lib/values';
import { normalizeRemovedIds, readResults, selectResult } from './ledger';
import type { CanvasEdge, CanvasNode } from './nodes';

export const HISTORY_LIMIT = 100;

export interface Pair<T> {
  before?: T;
  after?: T;
}

export interface ReferenceOrder {
  target: string;
  before: string[];
  after: string[];
}

export interface HistoryEntry {
  nodes: Pair<CanvasNode>[];
  edges: Pair<CanvasEdge>[];
  referenceOrders?: ReferenceOrder[];
  token: number;
}

export interface CanvasHistoryPorts {
  getNodes(): CanvasNode[];
  getEdges(): CanvasEdge[];
  setNodes(nodes: CanvasNode[]): void;
  setEdges(edges: CanvasEdge[]): void;
  /** The project runner's archive of node versions; the history keeps its own without one. */
  archive?: Map<string, CanvasNode>;
  /** Defaults to queueMicrotask. */
  schedule?(fn: () => void): void;
}

type Change<T> = T[] | ((current: T[]) => T[]);

/** What the history compares: structure only. */
export function nodeProjection(node: CanvasNode | undefined): string {
  if (!node) return '';
  const d = node.data ?? {};
  const p: JsonObject = { id: node.id, position: node.position, width: node.width, height: node.height, locked: d.locked };
  if (node.type === 'group') p.group = d;
  if (node.type === 'image') p.media = [d.asset, d.localPath, d.url];
  if (node.type === 'generate') p.results = [d.selectedResultId, d.removedResultIds, d.resultsExpanded];
  return JSON.stringify(p);
}

export function edgeProjection(edge: CanvasEdge | undefined): string {
  if (!edge) return '';
  const { selected: _selected, ...rest } = edge;
  return JSON.stringify(rest);
}

const isReorderable = (e: CanvasEdge) => e.data?.kind === 'reference' && e.data?.readOnly !== true && e.data?.inherited !== true;

function referenceOrder(edges: CanvasEdge[], target: string): string[] {
  return edges.filter((e) => e.target === target && isReorderable(e)).map((e) => e.id);
}

interface Pending {
  nodes: Map<string, Pair<CanvasNode>>;
  edges: Map<string, Pair<CanvasEdge>>;
}

interface DragState {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  addedNodes: Set<string>;
  addedEdges: Set<string>;
}

export class CanvasEditHistory {
  past: HistoryEntry[] = [];
  future: HistoryEntry[] = [];
  private pending: Pending | null = null;
  private serial = 0;
  private drag: DragState | null = null;
  private readonly ownArchive = new Map<string, CanvasNode>();
  private disposed = false;

  constructor(private readonly ports: CanvasHistoryPorts) {}

  private get archive(): Map<string, CanvasNode> {
    return this.ports.archive ?? this.ownArchive;
  }

  dispose(): void {
    this.disposed = true;
  }

  /** Mounted again (React's StrictMode mounts twice): calls are honoured again. */
  attach(): void {
    this.disposed = false;
  }

  get latestToken(): number | null {
    return this.past.at(-1)?.token ?? null;
  }
  get canUndo(): boolean {
    return this.past.length > 0;
  }
  get canRedo(): boolean {
    return this.future.length > 0;
  }
  get isDragging(): boolean {
    return this.drag !== null;
  }

  onNodesChange(change: Change<CanvasNode>): void {
    if (this.disposed) return;
    const nodes = this.ports.getNodes();
    const next = typeof change === 'function' ? change(nodes) : change;
    this.remember(nodes);
    if (this.drag) {
      const had = new Set(nodes.map((n) => n.id));
      for (const n of next) if (!had.has(n.id) && !this.drag.nodes.some((o) => o.id === n.id)) this.drag.addedNodes.add(n.id);
    } else {
      this.record(nodes, next, this.ports.getEdges(), this.ports.getEdges());
    }
    this.ports.setNodes(next);
  }

  onEdgesChange(change: Change<CanvasEdge>): void {
    if (this.disposed) return;
    const edges = this.ports.getEdges();
    const next = typeof change === 'function' ? change(edges) : change;
    if (this.drag) {
      const had = new Set(edges.map((e) => e.id));
      for (const e of next) if (!had.has(e.id) && !this.drag.edges.some((o) => o.id === e.id)) this.drag.addedEdges.add(e.id);
    } else {
      const nodes = this.ports.getNodes();
      this.record(nodes, nodes, edges, next);
    }
    this.ports.setEdges(next);
  }

  private remember(nodes: CanvasNode[]): void {
    if (this.ports.archive) return;
    for (const n of nodes) this.ownArchive.set(n.id, n);
  }

  private open(): Pending {
    if (!this.pending) {
      this.pending = { nodes: new Map(), edges: new Map() };
      const schedule = this.ports.schedule ?? queueMicrotask;
      schedule(() => this.commit());
    }
    return this.pending;
  }

  private record(oldNodes: CanvasNode[], newNodes: CanvasNode[], oldEdges: CanvasEdge[], newEdges: CanvasEdge[], only?: Set<string>): void {
    if (oldEdges !== newEdges) this.recordReferenceOrders(oldEdges, newEdges);
    const pending = this.open();
    if (oldNodes !== newNodes) {
      const before = new Map(oldNodes.map((n) => [n.id, n]));
      const after = new Map(newNodes.map((n) => [n.id, n]));
      for (const id of new Set([...before.keys(), ...after.keys()])) {
        if (only && !only.has(id)) continue;
        const b = before.get(id);
        const a = after.get(id);
        if (b === a || nodeProjection(b) === nodeProjection(a)) continue;
        join(pending.nodes, id, b, a);
      }
    }
    if (oldEdges !== newEdges) {
      const before = new Map(oldEdges.map((e) => [e.id, e]));
      const after = new Map(newEdges.map((e) => [e.id, e]));
      for (const id of new Set([...before.keys(), ...after.keys()])) {
        if (only && !only.has(`edge:${id}`)) continue;
        const b = before.get(id);
        const a = after.get(id);
        if (b === a || edgeProjection(b) === edgeProjection(a)) continue;
        join(pending.edges, id, b, a);
      }
    }
  }

  private recordReferenceOrders(oldEdges: CanvasEdge[], newEdges: CanvasEdge[]): void {
    const targets = new Set(oldEdges.filter((e) => e.data?.kind === 'reference').map((e) => e.target));
    const items: ReferenceOrder[] = [];
    for (const target of targets) {
      const before = referenceOrder(oldEdges, target);
      const after = referenceOrder(newEdges, target);
      const same = before.length === after.length && before.every((id) => after.includes(id));
      if (same && before.join('\n') !== after.join('\n')) items.push({ target, before, after });
    }
    if (items.length === 0) return;
    const wasOpen = this.pending !== null;
    if (wasOpen) this.commit();
    this.push({ nodes: [], edges: [], referenceOrders: items });
    if (wasOpen) this.open();
  }

  /** Commits what is pending and returns the latest entry's token. */
  readToken(): number | null {
    this.commit();
    return this.latestToken;
  }

  private commit(): void {
    const pending = this.pending;
    this.pending = null;
    if (!pending) return;
    const nodes = [...pending.nodes.values()].filter((p) => nodeProjection(p.before) !== nodeProjection(p.after));
    const edges = [...pending.edges.values()].filter((p) => edgeProjection(p.before) !== edgeProjection(p.after));
    this.push({ nodes, edges });
  }

  private push(entry: Omit<HistoryEntry, 'token'>): void {
    if (entry.nodes.length === 0 && entry.edges.length === 0 && !(entry.referenceOrders && entry.referenceOrders.length > 0)) return;
    this.serial += 1;
    this.past.push({ ...entry, token: this.serial });
    if (this.past.length > HISTORY_LIMIT) this.past.shift();
    this.future = [];
  }

  startDrag(): void {
    if (this.disposed) return;
    this.commit();
    this.open();
    this.drag = { nodes: this.ports.getNodes(), edges: this.ports.getEdges(), addedNodes: new Set(), addedEdges: new Set() };
  }

  private recordDrag(): Pending | null {
    const drag = this.drag;
    if (!drag) return null;
    this.drag = null;
    const only = new Set<string>([...drag.nodes.map((n) => n.id), ...drag.addedNodes]);
    for (const e of drag.edges) only.add(`edge:${e.id}`);
    for (const id of drag.addedEdges) only.add(`edge:${id}`);
    this.record(drag.nodes, this.ports.getNodes(), drag.edges, this.ports.getEdges(), only);
    return this.pending;
  }

  stopDrag(): void {
    if (this.disposed || !this.drag) return;
    this.recordDrag();
    this.commit();
  }

  /** Ends the drag and puts the lists back as they were before it; nothing is recorded. */
  cancelDrag(): void {
    if (this.disposed || !this.drag) return;
    const pending = this.recordDrag();
    this.pending = null;
    if (pending) this.apply({ nodes: [...pending.nodes.values()], edges: [...pending.edges.values()], token: 0 }, 'before');
  }

  replay(direction: 'undo' | 'redo'): void {
    if (this.disposed || this.drag) return;
    this.commit();
    const from = direction === 'undo' ? this.past : this.future;
    const to = direction === 'undo' ? this.future : this.past;
    const entry = from.pop();
    if (!entry) return;
    to.push(entry);
    this.apply(entry, direction === 'undo' ? 'before' : 'after');
  }

  /** Undoes the latest entry only when it carries this token. */
  undoToken(token: number): boolean {
    this.commit();
    if (this.drag || this.latestToken !== token) return false;
    this.replay('undo');
    return true;
  }

  clear(): void {
    this.past = [];
    this.future = [];
    this.pending = null;
    this.drag = null;
  }

  /** Drops archive entries that nothing refers to any more (called after every render). */
  pruneArchive(): void {
    const archive = this.archive;
    const live = new Set(this.ports.getNodes().map((n) => n.id));
    const mentioned = new Set<string>();
    const mention = (entry: { nodes: Pair<CanvasNode>[]; edges: Pair<CanvasEdge>[] }) => {
      for (const p of entry.nodes) mentioned.add((p.before ?? p.after)!.id);
      for (const p of entry.edges) for (const e of [p.before, p.after]) if (e) mentioned.add(e.source), mentioned.add(e.target);
    };
    [...this.past, ...this.future].forEach(mention);
    if (this.pending) mention({ nodes: [...this.pending.nodes.values()], edges: [...this.pending.edges.values()] });
    if (this.drag) this.drag.nodes.forEach((n) => mentioned.add(n.id));
    for (const [id, node] of archive) if (!live.has(id) && !mentioned.has(id) && !hasWorkInFlight(node)) archive.delete(id);
  }

  private apply(entry: HistoryEntry, side: 'before' | 'after'): void {
    let nodes = [...this.ports.getNodes()];
    let edges = [...this.ports.getEdges()];
    const index = new Map(nodes.map((n, i) => [n.id, i]));
    for (const pair of entry.nodes) {
      const version = pair[side];
      const other = pair[side === 'before' ? 'after' : 'before'];
      const id = (version ?? other)!.id;
      const at = index.get(id);
      const current = at !== undefined ? nodes[at] : this.archive.get(id);
      if (!version) {
        if (at !== undefined) nodes[at] = undefined as unknown as CanvasNode;
        continue;
      }
      const next = applyNode(version, other, current, at !== undefined);
      if (at !== undefined) nodes[at] = next;
      else {
        index.set(id, nodes.length);
        nodes.push(next);
      }
    }
    // The editor keeps group nodes before the others; a group brought back joins them.
    nodes = nodes.filter(Boolean);
    nodes = [...nodes.filter((n) => n.type === 'group'), ...nodes.filter((n) => n.type !== 'group')];
    const edgeIndex = new Map(edges.map((e, i) => [e.id, i]));
    for (const pair of entry.edges) {
      const version = pair[side];
      const id = (version ?? pair.before ?? pair.after)!.id;
      const at = edgeIndex.get(id);
      if (!version) {
        if (at !== undefined) edges[at] = undefined as unknown as CanvasEdge;
      } else {
        const edge = { ...deepCopy(version), selected: false };
        if (at !== undefined) edges[at] = edge;
        else {
          edgeIndex.set(id, edges.length);
          edges.push(edge);
        }
      }
    }
    edges = edges.filter(Boolean);
    for (const order of entry.referenceOrders ?? []) edges = reorderReferences(edges, order.target, order[side]);
    const ids = new Set(nodes.map((n) => n.id));
    edges = edges.filter((e) => ids.has(e.source) && ids.has(e.target));
    this.remember(this.ports.getNodes());
    this.ports.setNodes(nodes);
    this.ports.setEdges(edges);
  }
}

function join<T>(map: Map<string, Pair<T>>, id: string, before: T | undefined, after: T | undefined): void {
  const held = map.get(id);
  const copy = (v: T | undefined) => (v === undefined ? undefined : deepCopy(v));
  if (held) held.after = copy(after);
  else map.set(id, { before: copy(before), after: copy(after) });
}

function applyNode(side: CanvasNode, other: CanvasNode | undefined, current: CanvasNode | undefined, onCanvas: boolean): CanvasNode {
  const frame = (data: JsonObject): CanvasNode => {
    const node: CanvasNode = { ...deepCopy(side), data, selected: false, dragging: false };
    return node;
  };
  if (current && other && side.data.locked !== other.data.locked) {
    const data = { ...current.data };
    if (side.data.locked === true) data.locked = true;
    else delete data.locked;
    return { ...current, data };
  }
  if (current && other && side.type === 'generate') {
    const removedDiffers = JSON.stringify(side.data.removedResultIds) !== JSON.stringify(other.data.removedResultIds);
    const expandedDiffers = side.data.resultsExpanded !== other.data.resultsExpanded;
    const selectionDiffers = side.data.selectedResultId !== other.data.selectedResultId;
    if (removedDiffers || expandedDiffers) {
      let data = reapplyRemoved(current.data, side.data, other.data);
      if (expandedDiffers) data.resultsExpanded = side.data.resultsExpanded;
      if (selectionDiffers) {
        const wanted = side.data.selectedResultId;
        const picked = typeof wanted === 'string' ? selectResult(data, wanted, true) : data;
        if (picked === data || typeof wanted !== 'string') {
          data = { ...data, url: '', localPath: '' };
          delete data.selectedResultId;
        } else data = picked;
      }
      return { ...current, data };
    }
    if (selectionDiffers) {
      const wanted = side.data.selectedResultId;
      return typeof wanted === 'string' ? { ...current, data: selectResult(current.data, wanted, true) } : current;
    }
  }
  if (side.type === 'group') return frame(deepCopy(side.data));
  if (current && side.type === 'image' && other && mediaOf(side) !== mediaOf(other)) {
    return frame({ ...current.data, asset: deepCopy(side.data.asset), localPath: side.data.localPath, url: side.data.url });
  }
  if (current) return frame(onCanvas ? current.data : deepCopy(current.data));
  return frame(deepCopy(side.data));
}

const mediaOf = (n: CanvasNode) => JSON.stringify([n.data.asset, n.data.localPath, n.data.url]);

function reapplyRemoved(current: JsonObject, side: JsonObject, other: JsonObject): JsonObject {
  const list = (d: JsonObject) => new Set(Array.isArray(d.removedResultIds) ? (d.removedResultIds as string[]) : []);
  const sideSet = list(side);
  const otherSet = list(other);
  const now = list(current);
  for (const key of new Set([...sideSet, ...otherSet])) {
    if (sideSet.has(key) === otherSet.has(key)) continue;
    if (sideSet.has(key)) now.add(key);
    else now.delete(key);
  }
  const isRemoved = (r: { id: string; batch: number }) => now.has(JSON.stringify([r.id, r.batch]));
  const results = readResults(current).filter((r) => !isRemoved(r));
  for (const r of readResults(side)) if (!isRemoved(r) && !results.some((c) => c.id === r.id)) results.push(deepCopy(r));
  return normalizeRemovedIds({ ...current, results, removedResultIds: [...now] });
}

export function reorderReferences(edges: CanvasEdge[], target: string, order: string[]): CanvasEdge[] {
  const slots: number[] = [];
  edges.forEach((e, i) => {
    if (e.target === target && isReorderable(e)) slots.push(i);
  });
  const reorderable = slots.map((i) => edges[i]!);
  const listed = order.map((id) => reorderable.find((e) => e.id === id)).filter((e): e is CanvasEdge => e !== undefined);
  const rest = reorderable.filter((e) => !order.includes(e.id));
  const placed = [...listed, ...rest];
  const out = [...edges];
  slots.forEach((slot, k) => (out[slot] = placed[k]!));
  return out;
}

const BUSY_STATUSES = new Set(['queued', 'running', 'pending_confirmation', 'unknown']);
const BUSY_PHASES = new Set(['preflight', 'uploading', 'submitting', 'downloading']);

export function hasWorkInFlight(node: CanvasNode): boolean {
  const d = node.data ?? {};
  if (typeof d.submittingResults === 'number' && d.submittingResults > 0) return true;
  if (BUSY_STATUSES.has(d.status as string) || BUSY_PHASES.has(d.phase as string)) return true;
  return readResults(d).some((r) => r.state === 'pending' || r.state === 'running' || r.state === 'unknown');
}
