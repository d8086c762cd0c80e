// The canvas document of a local project: loading a stored canvas with its
// guards, and writing it back in schema version 6. The shell stores what
// `serializeCanvasDocument` returns unchanged.
//
//   const doc = loadCanvasDocument(project.canvas);   // throws CanvasGuardError: show it, save nothing
//   const stored = serializeCanvasDocument(doc);      // for save_local_project
//
// The skill snapshot check belongs to the skills module; it is passed in
// (default: any snapshot). A workflow session the strict run record reader
// refuses means that there is no run.

import { deepCopy, isFiniteNumber, isObject, type JsonObject } from '../lib/values';
import { CanvasGuardError, guardStoredNode, NEWER_CANVAS_MESSAGE, type SkillSnapshotCheck } from './guards';
import { normalizeResults } from './ledger';
import { readWorkflowSession } from './workflow/record';
import { folderDefaults, isNodeKind, normalizeNodeSize, type CanvasEdge, type CanvasNode } from './nodes';

export const CANVAS_SCHEMA_VERSION = 6;

export interface Viewport {
  x: number;
  y: number;
  zoom: number;
}

export interface CanvasDocument {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  viewport: Viewport;
  /** Task id to the node that submitted it. */
  taskLinks: Map<string, string>;
  /** Task id to its generation snapshot. */
  taskSnapshots: Map<string, JsonObject>;
  workflowSession?: JsonObject;
}

export interface CanvasReadOptions {
  checkSkillSnapshot?: SkillSnapshotCheck;
  /** Returns the session when it passes the workflow check, else undefined. */
  readWorkflowSession?: (value: unknown) => JsonObject | undefined;
}

export const DEFAULT_VIEWPORT: Viewport = { x: 0, y: 0, zoom: 1 };

export function emptyCanvasDocument(): CanvasDocument {
  return { nodes: [], edges: [], viewport: { ...DEFAULT_VIEWPORT }, taskLinks: new Map(), taskSnapshots: new Map() };
}

export function checkViewport(value: unknown): Viewport {
  if (!isObject(value)) return { ...DEFAULT_VIEWPORT };
  const { x, y, zoom } = value;
  if (!isFiniteNumber(x) || !isFiniteNumber(y) || !isFiniteNumber(zoom) || zoom < 0.1 || zoom > 4) return { ...DEFAULT_VIEWPORT };
  return { x, y, zoom };
}

const anySnapshot: SkillSnapshotCheck = () => true;

const uniqueStrings = (value: unknown): string[] =>
  Array.isArray(value) ? [...new Set(value.filter((v): v is string => typeof v === 'string' && v.length > 0))] : [];

/** The stored record of one node: only the stored keys, in their order. */
export function normalizeStoredNode(node: CanvasNode): JsonObject {
  const data = deepCopy(node.data ?? {}) as JsonObject;
  if (data.locked !== true) delete data.locked;
  delete data.effectiveLocked;
  if (node.type === 'image' && isObject(data.asset)) data.asset = { ...data.asset, thumbnail: '' };
  let out = data;
  if (node.type === 'generate') {
    const count = typeof out.count === 'number' && Number.isFinite(out.count) ? Math.min(4, Math.max(1, Math.round(out.count))) : 1;
    out = normalizeResults({ ...out, count });
    delete out.submittingResults;
    delete out.batchSessionId;
    delete out.batchSourceNodeId;
    for (const key of ['deliveryTaskIds', 'deliveredTaskIds', 'deliveryKeys']) if (key in out) out[key] = uniqueStrings(out[key]);
  }
  const stored: JsonObject = { id: node.id, type: node.type, position: { x: node.position.x, y: node.position.y } };
  if (isFiniteNumber(node.width)) stored.width = node.width;
  if (isFiniteNumber(node.height)) stored.height = node.height;
  if (node.hidden === true) stored.hidden = true;
  stored.data = out;
  return stored;
}

function asNode(stored: JsonObject): CanvasNode {
  const node: CanvasNode = {
    id: stored.id as string,
    type: stored.type as string,
    position: { x: (stored.position as JsonObject).x as number, y: (stored.position as JsonObject).y as number },
    data: stored.data as JsonObject,
  };
  if (isFiniteNumber(stored.width)) node.width = stored.width;
  if (isFiniteNumber(stored.height)) node.height = stored.height;
  if (stored.hidden === true) node.hidden = true;
  return node;
}

function convertOlderKind(node: CanvasNode): CanvasNode {
  if (node.type === 'materials') {
    const d = node.data;
    const data: JsonObject = {
      ...folderDefaults(),
      name: d.name === '素材文件夹' ? '文件夹' : d.name,
      materials: d.items,
      status: d.status,
      errorText: d.errorText,
    };
    if (d.locked === true) data.locked = true;
    return { ...node, type: 'folder', data };
  }
  if (node.type === 'delivery') return { ...node, type: 'folder', data: { ...folderDefaults(), ...node.data, kind: 'folder' } };
  return node;
}

function settleStatus(node: CanvasNode, ids: Set<string>): CanvasNode {
  const d = node.data;
  if (node.type === 'folder' && d.status === 'reading') {
    return { ...node, data: { ...d, status: Array.isArray(d.materials) && d.materials.length > 0 ? 'ready' : 'idle' } };
  }
  if (node.type === 'folder' && d.status === 'saving') {
    return { ...node, data: { ...d, status: 'failed', errorText: '上次保存未完成，请重试保存；已写入的文件会复用。' } };
  }
  if (node.type === 'helpwrite' && d.status === 'running') {
    return { ...node, data: { ...d, status: 'unknown', errorText: '上次写词请求没有确定回执，需人工确认' } };
  }
  if (node.type === 'helpwrite' && d.status === 'queued') {
    return { ...node, data: { ...d, status: 'failed', errorText: '上次排队任务未发送，可重新运行' } };
  }
  if (node.type === 'group') {
    const members = uniqueStrings(d.memberIds).filter((id) => id !== node.id && ids.has(id));
    return { ...node, data: { ...d, memberIds: members } };
  }
  return node;
}

const sizeOf = (node: CanvasNode, fallbackHeight: number) => ({
  width: node.width ?? node.measured?.width ?? 240,
  height:
    (node.height ?? node.measured?.height ?? fallbackHeight) +
    (node.type === 'generate' && Array.isArray(node.data.results) && node.data.results.length >= 2 && node.height === undefined ? 48 : 0),
});

/** Grows group frames to enclose their members (locked groups only with the option); never shrinks. */
export function fitGroupsToMembers(nodes: CanvasNode[], includeLocked = false): CanvasNode[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  let changed = false;
  const out = nodes.map((group) => {
    if (group.type !== 'group' || (!includeLocked && group.data.locked === true)) return group;
    const members = uniqueStrings(group.data.memberIds)
      .map((id) => byId.get(id))
      .filter((n): n is CanvasNode => n !== undefined);
    if (members.length === 0) return group;
    const width = group.width ?? 400;
    const height = group.height ?? 300;
    let left = group.position.x;
    let top = group.position.y;
    let right = left + width;
    let bottom = top + height;
    for (const m of members) {
      const size = sizeOf(m, 220);
      left = Math.min(left, m.position.x - 12);
      top = Math.min(top, m.position.y - 44);
      right = Math.max(right, m.position.x + size.width + 12);
      bottom = Math.max(bottom, m.position.y + size.height + 12);
    }
    if (left === group.position.x && top === group.position.y && right - left === width && bottom - top === height) return group;
    changed = true;
    return { ...group, position: { x: left, y: top }, width: right - left, height: bottom - top };
  });
  return changed ? out : nodes;
}

/** A link's node: the first generator holding the task as its own, else the linked node. Indexed once per canvas. */
function repointer(nodes: readonly CanvasNode[]): (taskId: string, nodeId: string) => string {
  const holders = new Map<unknown, string>();
  for (const n of nodes) if ((n.type === 'generate' || n.type === 'video') && !holders.has(n.data.taskId)) holders.set(n.data.taskId, n.id);
  return (taskId, nodeId) => holders.get(taskId) ?? nodeId;
}

/** A stored node the reader keeps: a known type, a numeric position, data, and an id not `seen` before. */
function readableStoredNode(raw: unknown, seen: ReadonlySet<string>): raw is JsonObject & { id: string } {
  return (
    isObject(raw) && typeof raw.id === 'string' && raw.id !== '' && !seen.has(raw.id) && isNodeKind(raw.type) &&
    isObject(raw.position) && isFiniteNumber(raw.position.x) && isFiniteNumber(raw.position.y) && isObject(raw.data)
  );
}

/** How many stored nodes of a canvas the reader leaves out, without reading the canvas. */
export function unreadableNodeCount(value: unknown): number {
  if (!isObject(value) || !Array.isArray(value.nodes)) return 0;
  const seen = new Set<string>();
  let unreadable = 0;
  for (const raw of value.nodes) {
    if (readableStoredNode(raw, seen)) seen.add(raw.id);
    else unreadable += 1;
  }
  return unreadable;
}

/** Reads a stored canvas; throws a CanvasGuardError when it must not be opened or saved over. */
export function loadCanvasDocument(value: unknown, options: CanvasReadOptions = {}): CanvasDocument {
  if (!isObject(value)) return emptyCanvasDocument();
  if (typeof value.schemaVersion === 'number' && value.schemaVersion > CANVAS_SCHEMA_VERSION) {
    throw new CanvasGuardError(NEWER_CANVAS_MESSAGE);
  }
  const storedNodes = Array.isArray(value.nodes) ? value.nodes : [];
  const checkSnapshot = options.checkSkillSnapshot ?? anySnapshot;
  for (const node of storedNodes) guardStoredNode(node, checkSnapshot);

  const seen = new Set<string>();
  const kept: CanvasNode[] = [];
  for (const raw of storedNodes) {
    if (!readableStoredNode(raw, seen)) continue;
    seen.add(raw.id);
    kept.push(asNode(raw));
  }
  const edges: CanvasEdge[] = [];
  for (const raw of Array.isArray(value.edges) ? value.edges : []) {
    if (!isObject(raw) || typeof raw.id !== 'string' || typeof raw.source !== 'string' || typeof raw.target !== 'string') continue;
    if (!seen.has(raw.source) || !seen.has(raw.target)) continue;
    edges.push(deepCopy(raw) as CanvasEdge);
  }
  const viewport = checkViewport(value.viewport);

  const ordered = [...kept.filter((n) => n.type === 'group'), ...kept.filter((n) => n.type !== 'group')];
  let nodes = ordered.map((n) => normalizeNodeSize(convertOlderKind(asNode(normalizeStoredNode(n)))));
  nodes = nodes.map((n) => settleStatus(n, seen));

  const taskLinks = new Map<string, string>();
  const repoint = repointer(nodes);
  for (const link of Array.isArray(value.taskLinks) ? value.taskLinks : []) {
    if (!isObject(link) || typeof link.taskId !== 'string' || typeof link.nodeId !== 'string') continue;
    const nodeId = repoint(link.taskId, link.nodeId);
    if (seen.has(nodeId)) taskLinks.set(link.taskId, nodeId);
  }
  const taskSnapshots = new Map<string, JsonObject>();
  for (const entry of Array.isArray(value.taskSnapshots) ? value.taskSnapshots : []) {
    if (!isObject(entry) || typeof entry.taskId !== 'string' || !isObject(entry.snapshot)) continue;
    if (typeof entry.snapshot.model !== 'string' || typeof entry.snapshot.prompt !== 'string') continue;
    taskSnapshots.set(entry.taskId, deepCopy(entry.snapshot));
  }
  const doc: CanvasDocument = { nodes: fitGroupsToMembers(nodes, true), edges, viewport, taskLinks, taskSnapshots };
  if (value.workflowSession !== undefined) {
    const session = (options.readWorkflowSession ?? readWorkflowSession)(value.workflowSession);
    if (session) doc.workflowSession = session;
  }
  return doc;
}

/** The stored form (schema version 6) of the in-memory document. */
export function serializeCanvasDocument(doc: CanvasDocument): JsonObject {
  const ids = new Set(doc.nodes.map((n) => n.id));
  const taskLinks: JsonObject[] = [];
  const repoint = repointer(doc.nodes);
  for (const [taskId, nodeId] of doc.taskLinks) {
    const target = repoint(taskId, nodeId);
    if (taskId && ids.has(target)) taskLinks.push({ taskId, nodeId: target });
  }
  const linked = new Set(taskLinks.map((l) => l.taskId as string));
  const taskSnapshots: JsonObject[] = [];
  for (const [taskId, snapshot] of doc.taskSnapshots) {
    if (!linked.has(taskId) || typeof snapshot.model !== 'string' || !snapshot.model || snapshot.prompt === undefined) continue;
    taskSnapshots.push({ taskId, snapshot: deepCopy(snapshot) });
  }
  const out: JsonObject = {
    schemaVersion: CANVAS_SCHEMA_VERSION,
    nodes: doc.nodes.map(normalizeStoredNode),
    edges: doc.edges.filter((e) => ids.has(e.source) && ids.has(e.target)).map((e) => deepCopy(stripEdge(e))),
    viewport: checkViewport(doc.viewport),
    taskLinks,
    taskSnapshots,
  };
  if (doc.workflowSession !== undefined) out.workflowSession = deepCopy(doc.workflowSession);
  return out;
}

function stripEdge(edge: CanvasEdge): JsonObject {
  const { selected: _selected, ...rest } = edge;
  return rest as JsonObject;
}

export { CanvasGuardError };
