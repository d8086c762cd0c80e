// What the history and the task links tell about a project's canvas: task
// links found in the workspace but missing from the canvas, outcomes
// recorded in the history but not yet in the nodes, and whether the
// project still has unfinished tasks (which protects it from deletion).
//
//   const { canvas, changed } = applyHistoryEvidence(stored, projectId, history, links);
//   const blocked = projectProtection(projectId, { entries, taskStates, unconfirmedKeys, history });

import { loadCanvasDocument, serializeCanvasDocument, type CanvasDocument } from '../../canvas/document';
import { applyTaskResult } from '../../canvas/ledger';
import { applySubmissionToImageNode } from '../../canvas/runs/applyTasks';
import type { CanvasNode } from '../../canvas/nodes';
import { canonicalJson, deepCopy, isObject, text, type JsonObject } from '../../lib/values';
import type { HistoryRecord } from '../workspace/document';
import type { ProjectTaskLink } from '../workspace/projectRecords';

const WAITING = new Set(['queued', 'running', 'pending_confirmation']);
const VIDEO_PHASES = new Set(['preflight', 'quoting', 'uploading', 'submitting']);
const FAILED_TEXT = '生成失败，请稍后重试';

const strings = (value: unknown): string[] => (Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : []);
const resultTasks = (node: CanvasNode): string[] =>
  (Array.isArray(node.data.results) ? node.data.results : []).map((r) => (isObject(r) ? text(r.taskId) : '')).filter(Boolean);

/** The tasks a node refers to. */
const referred = (node: CanvasNode): string[] => [
  ...(typeof node.data.taskId === 'string' ? [node.data.taskId] : []), ...strings(node.data.deliveryTaskIds), ...resultTasks(node),
];

const references = (node: CanvasNode, taskId: string): boolean => referred(node).includes(taskId);

const isGenerator = (node: CanvasNode | undefined): node is CanvasNode => node?.type === 'generate' || node?.type === 'video';

/** A link the canvas does not list yet, taken into its node when the node makes no other claim. */
function acceptLink(node: CanvasNode, link: ProjectTaskLink): CanvasNode | null {
  const d = node.data;
  if (link.attemptId !== undefined && d.attemptId !== link.attemptId) return null;
  if (references(node, link.taskId)) return node;
  const keys = strings(d.deliveryKeys);
  const keyMatch = link.idempotencyKey !== undefined && keys.includes(link.idempotencyKey);
  if (node.type === 'generate' && keys.length > 0 && !keyMatch) return null;
  if (node.type === 'video' && text(d.taskId)) return null;
  if (!keyMatch) {
    const untouched = !text(d.taskId) && !text(d.url) && !text(d.localPath) && resultTasks(node).length === 0;
    const waiting = WAITING.has(text(d.status)) || (node.type === 'video' && VIDEO_PHASES.has(text(d.phase)));
    if (!untouched || !waiting) return null;
  }
  if (node.type === 'video') return { ...node, data: { ...d, taskId: link.taskId, status: 'queued', phase: 'queued' } };
  const [taken] = applySubmissionToImageNode([node], {
    nodeId: node.id, taskId: link.taskId, projectId: link.projectId, activeProjectId: link.projectId, mode: 'recovered',
    ...(link.attemptId !== undefined ? { attemptId: link.attemptId } : {}),
    ...(link.idempotencyKey !== undefined ? { key: link.idempotencyKey } : {}),
    ...(link.submissionIndex !== undefined ? { index: link.submissionIndex } : {}),
  });
  return taken ?? node;
}

function recordResult(record: HistoryRecord, video: boolean): JsonObject | null {
  const first = video ? record.video : Array.isArray(record.results) ? record.results[0] : undefined;
  if (!isObject(first) || !(text(first.url) || text(first.localPath))) return null;
  return { url: text(first.url), localPath: text(first.localPath) };
}

function cloudError(record: HistoryRecord): string {
  const delivery = isObject(record.delivery) ? record.delivery : {};
  const cloud = isObject(delivery.cloud) ? delivery.cloud : {};
  return text(cloud.error) || text(record.error) || FAILED_TEXT;
}

/**
 * The canvas's nodes while evidence is applied to them: one node replaced at
 * a time, and the nodes referring to each task indexed, so that a canvas of
 * many tasks is not searched whole for each of them.
 */
class EvidenceNodes {
  private copied = false;
  private readonly at = new Map<string, number>();
  private readonly referring = new Map<string, Set<string>>();

  constructor(public list: CanvasNode[]) {
    list.forEach((n, i) => {
      this.at.set(n.id, i);
      this.index(n);
    });
  }

  private index(node: CanvasNode, drop = false): void {
    for (const taskId of referred(node)) {
      if (drop) this.referring.get(taskId)?.delete(node.id);
      else this.referring.get(taskId)?.add(node.id) ?? this.referring.set(taskId, new Set([node.id]));
    }
  }

  byId(id: string): CanvasNode | undefined {
    const i = this.at.get(id);
    return i === undefined ? undefined : this.list[i];
  }

  /** The nodes that refer to the task, in list order. */
  referringTo(taskId: string): CanvasNode[] {
    return [...(this.referring.get(taskId) ?? [])].map((id) => this.at.get(id)!).sort((a, b) => a - b).map((i) => this.list[i]!);
  }

  replace(node: CanvasNode): void {
    const i = this.at.get(node.id)!;
    if (!this.copied) this.list = [...this.list];
    this.copied = true;
    this.index(this.list[i]!, true);
    this.list[i] = node;
    this.index(node);
  }
}

/** The node with the outcome recorded, or null when it takes none. */
function applyOutcome(nodes: EvidenceNodes, node: CanvasNode, taskId: string, record: HistoryRecord, now: string): CanvasNode | null {
  const failed = record.status === 'failed';
  const result = failed ? null : recordResult(record, node.type === 'video');
  if (!failed && !result) return null;
  if (node.type === 'generate') {
    // Of the canvas, only the nodes referring to the task can hold its result.
    const among = nodes.referringTo(taskId);
    if (!among.includes(node)) among.push(node);
    const out = applyTaskResult(among, [], {
      generateNodeId: node.id,
      taskId,
      status: failed ? 'failed' : 'succeeded',
      ...(failed ? { errorText: cloudError(record) } : { result: { url: text(result!.url), localPath: text(result!.localPath) } }),
    }, now);
    return out === among ? null : (out.find((n, i) => n !== among[i]) ?? null);
  }
  const data: JsonObject = failed
    ? { ...node.data, taskId, status: 'failed', errorText: cloudError(record) }
    : { ...node.data, taskId, status: 'succeeded', url: result!.url, localPath: result!.localPath };
  return { ...node, data };
}

/**
 * The stored canvas with the links and history outcomes of this project
 * applied; `changed` when its JSON text differs from the one read.
 */
export function applyHistoryEvidence(
  stored: unknown,
  projectId: string,
  history: readonly HistoryRecord[],
  links: readonly ProjectTaskLink[],
  now: string = new Date().toISOString(),
  read: (canvas: unknown) => CanvasDocument = (c) => loadCanvasDocument(c),
): { canvas: JsonObject; changed: boolean } {
  const doc = read(stored);
  let touched = false;
  const own = links.filter((l) => l.projectId === projectId);
  const nodes = new EvidenceNodes(doc.nodes);
  const taskLinks = new Map(doc.taskLinks);
  const snapshots = new Map(doc.taskSnapshots);
  for (const link of own) {
    if (taskLinks.has(link.taskId)) continue;
    const node = nodes.byId(link.nodeId);
    if (!isGenerator(node)) continue;
    const accepted = acceptLink(node, link);
    if (!accepted) continue;
    nodes.replace(accepted);
    taskLinks.set(link.taskId, node.id);
    snapshots.set(link.taskId, deepCopy(link.snapshot));
    touched = true;
  }
  const named = new Map<string, number>();
  for (const nodeId of taskLinks.values()) named.set(nodeId, (named.get(nodeId) ?? 0) + 1);
  // Tasks the nodes hold count as well: an outcome recorded before its node took the task names no project.
  const held = new Map(taskLinks);
  for (const node of nodes.list) {
    if (!isGenerator(node)) continue;
    for (const taskId of referred(node)) if (taskId && !held.has(taskId)) held.set(taskId, node.id);
  }
  const recorded = new Map<unknown, HistoryRecord[]>();
  for (const r of history) recorded.get(r.sourceTaskId)?.push(r) ?? recorded.set(r.sourceTaskId, [r]);
  for (const [taskId, nodeId] of held) {
    const holder = nodes.referringTo(taskId)[0];
    const record = recorded.get(taskId)?.find((r) => r.projectId === projectId || (!r.projectId && holder !== undefined));
    if (!record || !['failed', 'done', 'succeeded'].includes(text(record.status))) continue;
    const node = holder ?? nodes.byId(nodeId);
    if (!isGenerator(node)) continue;
    const own = text(node.data.taskId);
    if (own && own !== taskId && !references(node, taskId)) continue;
    if (!own && (text(node.data.url) || text(node.data.localPath))) continue;
    if (!own && (named.get(node.id) ?? 0) > 1) continue;
    if (node.data.rerunBoundary === true && !references(node, taskId)) continue;
    const next = applyOutcome(nodes, node, taskId, record, now);
    if (!next) continue;
    nodes.replace(next);
    touched = true;
  }
  const canvas = serializeCanvasDocument({ ...doc, nodes: nodes.list, taskLinks, taskSnapshots: snapshots });
  // Untouched, the document serializes as read: its text is compared only after a change.
  if (!touched) return { canvas, changed: false };
  return { canvas, changed: canonicalJson(canvas) !== canonicalJson(serializeCanvasDocument(doc)) };
}

export interface ProtectionEntry {
  projectId: string;
  taskId?: string;
  status?: string;
}

export interface ProtectionInputs {
  entries: readonly ProtectionEntry[];
  taskStates: ReadonlyMap<string, string>;
  /** Project ids of the unconfirmed submission keys. */
  unconfirmedProjects: readonly (string | undefined)[];
  history: readonly HistoryRecord[];
}

const SETTLED = new Set(['succeeded', 'failed', 'idle', 'completed']);

/** The task entries a canvas's nodes hold (a generator waiting without a task id counts too). */
export function nodeTaskEntries(projectId: string, canvas: unknown): ProtectionEntry[] {
  const nodes = isObject(canvas) && Array.isArray(canvas.nodes) ? canvas.nodes : [];
  const out: ProtectionEntry[] = [];
  for (const node of nodes) {
    if (!isObject(node) || !isObject(node.data)) continue;
    const taskId = text(node.data.taskId);
    const status = text(node.data.status);
    const generator = node.type === 'generate' || node.type === 'video';
    if (taskId || (generator && WAITING.has(status))) out.push({ projectId, ...(taskId ? { taskId } : {}), ...(status ? { status } : {}) });
  }
  return out;
}

function historyStatus(history: readonly HistoryRecord[], projectId: string, taskId: string): string | undefined {
  const record = history.find((r) => r.sourceTaskId === taskId && r.projectId === projectId);
  if (!record) return undefined;
  if (record.status === 'done' || record.status === 'succeeded') return 'succeeded';
  if (record.status === 'failed') return 'failed';
  return undefined;
}

/** The number of unfinished tasks of the project (0: not protected). */
export function projectProtection(projectId: string, inputs: ProtectionInputs): number {
  const groups = new Map<string, ProtectionEntry[]>();
  let single = 0;
  for (const entry of inputs.entries) {
    if (entry.projectId !== projectId) continue;
    const key = entry.taskId ? `t:${entry.taskId}` : `n:${single++}`;
    groups.set(key, [...(groups.get(key) ?? []), entry]);
  }
  let count = 0;
  for (const entries of groups.values()) {
    let status: string | undefined;
    for (const entry of entries) {
      const own = entry.taskId
        ? (inputs.taskStates.get(entry.taskId) ?? historyStatus(inputs.history, projectId, entry.taskId) ?? entry.status)
        : entry.status;
      if (own !== undefined) {
        status = own;
        break;
      }
    }
    if (!status || !SETTLED.has(status)) count += 1;
  }
  return count + inputs.unconfirmedProjects.filter((p) => p === projectId).length;
}

export const protectionText = (count: number) => `项目仍有未完成任务（${count} 项）`;

export function historyTaskEvidence(projectId: string, history: readonly HistoryRecord[]): ProtectionEntry[] {
  const out: ProtectionEntry[] = [];
  for (const record of history) {
    if (record.projectId !== projectId || !record.sourceTaskId) continue;
    const status = historyStatus(history, projectId, record.sourceTaskId);
    if (status) out.push({ projectId, taskId: record.sourceTaskId, status });
  }
  return out;
}
