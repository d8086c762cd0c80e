// The workspace document as the root holds it (`HeldWorkspace`), read from
// `get_workspace_data` and rebuilt whole for every `save_workspace_data`.
//
//   const held = readWorkspaceDocument(doc, { deletedProjectIds, readCanvas: loadCanvasDocument });
//   const doc = buildWorkspaceDocument(held);   // every key, schemaVersion 2, proposals []

import { normalizeStandard, type StandardRecord } from '../../pages/standards/records';
import { deepCopy, isInteger, isObject, isUuidV4, type JsonObject } from '../../lib/values';
import { readGenerationSnapshot, type GenerationSnapshot } from '../../generation/snapshot';
import { plainTaskLinks } from '../../lib/taskLinks';
import { readProjectCheckpoints, readProjectTaskLinks, type ProjectCheckpoint, type ProjectTaskLink } from './projectRecords';

export const WORKSPACE_SCHEMA_VERSION = 2;
export const TASK_ID_LIST_LIMIT = 500;
export const READ_ONLY_MESSAGE = '工作区未能安全读取，已停止自动保存。请恢复原文件后重新读取。';

/** A history record as held: the stored record, `createdAt` kept as its text. */
export type HistoryRecord = JsonObject & { id: string; createdAt: string; sourceTaskId?: string };

export interface DownloadRetry {
  attempts: number;
  nextRetryAt: number;
  paused: boolean;
  error: string;
  pausedNotificationShown: boolean;
}

export interface HeldWorkspace {
  /** The stored `canvas`, written back exactly as read (null when absent). */
  canvas: unknown;
  standardFolders: JsonObject[];
  standards: StandardRecord[];
  history: HistoryRecord[];
  historyCleanupBackup: HistoryRecord[];
  historyCleanupQueueIds: string[];
  historyCleanupAddedTombstones: string[];
  taskSnapshots: Map<string, GenerationSnapshot>;
  references: JsonObject[];
  downloadRetries: Map<string, DownloadRetry>;
  taskQueueIds: string[];
  clearedTaskIds: string[];
  deletedHistoryTaskIds: Set<string>;
  knownTaskIds: Set<string>;
  unconfirmedKeys: JsonObject[];
  projectTasks: ProjectTaskLink[];
  projectCheckpoints: ProjectCheckpoint[];
}

export function emptyWorkspace(): HeldWorkspace {
  return {
    canvas: null,
    standardFolders: [],
    standards: [],
    history: [],
    historyCleanupBackup: [],
    historyCleanupQueueIds: [],
    historyCleanupAddedTombstones: [],
    taskSnapshots: new Map(),
    references: [],
    downloadRetries: new Map(),
    taskQueueIds: [],
    clearedTaskIds: [],
    deletedHistoryTaskIds: new Set(),
    knownTaskIds: new Set(),
    unconfirmedKeys: [],
    projectTasks: [],
    projectCheckpoints: [],
  };
}

/** Version-4 UUID texts, without duplicates, in order, at most 500; anything else is an empty list. */
export function readTaskIdList(value: unknown): string[] {
  if (!Array.isArray(value)) return [];
  const out: string[] = [];
  const seen = new Set<string>();
  for (const entry of value) {
    if (out.length >= TASK_ID_LIST_LIMIT) break;
    if (!isUuidV4(entry) || seen.has(entry)) continue;
    seen.add(entry);
    out.push(entry);
  }
  return out;
}

export const historyTaskId = (record: JsonObject): string | undefined =>
  typeof record.sourceTaskId === 'string' && record.sourceTaskId ? record.sourceTaskId : undefined;

export function historyTaskIds(history: readonly JsonObject[]): string[] {
  const out = new Set<string>();
  for (const record of history) {
    const id = historyTaskId(record);
    if (id) out.add(id);
  }
  return [...out];
}

/** Milliseconds of a record's creation, NaN when its time is not valid. */
export const recordTime = (record: { createdAt?: unknown }): number =>
  typeof record.createdAt === 'string' ? Date.parse(record.createdAt) : Number.NaN;

/** Records read between two pauses of a read in slices. */
export const READ_SLICE = 500;

/** Runs a read's steps without pausing. */
function finish<T>(steps: Generator<void, T>): T {
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
  }
}

/** The records as held: each a shallow copy of the stored one (its members are shared, never copied). */
function* readHistorySteps(value: unknown): Generator<void, HistoryRecord[]> {
  if (!Array.isArray(value)) return [];
  const out: HistoryRecord[] = [];
  for (let i = 0; i < value.length; i++) {
    if (i > 0 && i % READ_SLICE === 0) yield;
    const entry: unknown = value[i];
    if (!isObject(entry) || typeof entry.id !== 'string') continue;
    const record = { ...entry, createdAt: typeof entry.createdAt === 'string' ? entry.createdAt : '' } as HistoryRecord;
    if ('generation' in record) {
      const generation = readGenerationSnapshot(record.generation);
      if (generation) record.generation = generation as unknown as JsonObject;
      else delete record.generation;
    }
    out.push(record);
  }
  return out;
}

function readTaskSnapshots(value: unknown): Map<string, GenerationSnapshot> {
  const out = new Map<string, GenerationSnapshot>();
  if (!Array.isArray(value)) return out;
  for (const entry of value) {
    if (!isObject(entry) || typeof entry.taskId !== 'string') continue;
    const snapshot = readGenerationSnapshot(entry.snapshot);
    if (snapshot) out.set(entry.taskId, snapshot);
  }
  return out;
}

function readDownloadRetries(value: unknown): Map<string, DownloadRetry> {
  const out = new Map<string, DownloadRetry>();
  if (!Array.isArray(value)) return out;
  for (const entry of value) {
    if (!isObject(entry) || typeof entry.taskId !== 'string' || !entry.taskId) continue;
    out.set(entry.taskId, {
      attempts: isInteger(entry.attempts) && entry.attempts >= 0 ? entry.attempts : 0,
      nextRetryAt: typeof entry.nextRetryAt === 'number' && Number.isFinite(entry.nextRetryAt) ? entry.nextRetryAt : 0,
      paused: entry.paused === true,
      error: typeof entry.error === 'string' ? entry.error : '',
      pausedNotificationShown: entry.pausedNotificationShown === true,
    });
  }
  return out;
}

const objects = (value: unknown): JsonObject[] => (Array.isArray(value) ? value.filter(isObject).map((v) => deepCopy(v)) : []);

export interface ReadOptions {
  /** Projects that are gone: their links and checkpoints are dropped. */
  deletedProjectIds?: Iterable<string>;
  /** The canvas reader; throws on a canvas that must not be saved over. */
  readCanvas: (canvas: unknown) => unknown;
}

/**
 * Spreads a read document over the held state. Throws the read-only message
 * for a workspace the shell could not read safely.
 */
export function readWorkspaceDocument(value: unknown, options: ReadOptions): HeldWorkspace {
  return finish(readWorkspaceSteps(value, options));
}

/** The same read, pausing (`pause`, a turn of the page's event loop) after every slice of a long history. */
export async function readWorkspaceDocumentInSlices(value: unknown, options: ReadOptions, pause: () => Promise<void>): Promise<HeldWorkspace> {
  const steps = readWorkspaceSteps(value, options);
  for (;;) {
    const step = steps.next();
    if (step.done) return step.value;
    await pause();
  }
}

function* readWorkspaceSteps(value: unknown, options: ReadOptions): Generator<void, HeldWorkspace> {
  const doc: JsonObject = isObject(value) ? value : {};
  if (doc.workspaceReadOnly === true) {
    throw new Error((typeof doc.workspaceWarning === 'string' && doc.workspaceWarning) || READ_ONLY_MESSAGE);
  }
  const deleted = new Set(options.deletedProjectIds ?? []);
  const held = emptyWorkspace();
  held.canvas = doc.canvas === undefined ? null : deepCopy(doc.canvas);
  held.history = yield* readHistorySteps(doc.history);
  held.historyCleanupBackup = yield* readHistorySteps(doc.historyCleanupBackup);
  held.historyCleanupQueueIds = readTaskIdList(doc.historyCleanupQueueIds);
  held.historyCleanupAddedTombstones = readTaskIdList(doc.historyCleanupAddedTombstones);
  held.taskSnapshots = readTaskSnapshots(doc.taskSnapshots);
  if (Array.isArray(doc.standards) && doc.standards.length > 0) {
    held.standards = doc.standards.map((s) => normalizeStandard(s));
    held.standardFolders = objects(doc.standardFolders);
  }
  held.references = objects(doc.references);
  held.downloadRetries = readDownloadRetries(doc.downloadRetries);
  held.clearedTaskIds = readTaskIdList(doc.clearedTaskIds);
  const cleared = new Set(held.clearedTaskIds);
  // The shell writes null for a document that never had a queue.
  const queue = doc.taskQueueIds === undefined || doc.taskQueueIds === null ? readTaskIdList(historyTaskIds(held.history)) : readTaskIdList(doc.taskQueueIds);
  held.taskQueueIds = queue.filter((id) => !cleared.has(id));
  held.deletedHistoryTaskIds = new Set(readTaskIdList(doc.deletedHistoryTaskIds));
  const finalised = new Set(historyTaskIds(held.history));
  held.knownTaskIds = new Set(
    readTaskIdList(doc.knownTaskIds).filter((id) => !finalised.has(id) && !held.deletedHistoryTaskIds.has(id)),
  );
  held.unconfirmedKeys = objects(doc.unconfirmedKeys).filter((entry) => isUuidV4(entry.key));
  held.projectCheckpoints = readProjectCheckpoints(doc.projectCheckpoints, options.readCanvas).filter((c) => !deleted.has(c.projectId));
  held.projectTasks = readProjectTaskLinks(doc.projectTasks).filter((link) => !deleted.has(link.projectId));
  for (const link of held.projectTasks) {
    const snapshot = readGenerationSnapshot(link.snapshot);
    if (snapshot && !held.taskSnapshots.has(link.taskId)) held.taskSnapshots.set(link.taskId, snapshot);
  }
  return held;
}

function writeHistory(history: readonly HistoryRecord[]): JsonObject[] {
  return history.map((record) => {
    const time = recordTime(record);
    const out: JsonObject = { ...record, createdAt: Number.isNaN(time) ? record.createdAt : new Date(time).toISOString() };
    if (out.mediaType !== 'image' && out.mediaType !== 'video') out.mediaType = isObject(record.video) ? 'video' : 'image';
    return out;
  });
}

/** The complete document from the held state; every key is written on every save. */
export function buildWorkspaceDocument(held: HeldWorkspace): JsonObject {
  const taskSnapshots: JsonObject[] = [];
  for (const [taskId, snapshot] of held.taskSnapshots) {
    const again = readGenerationSnapshot(snapshot);
    if (again) taskSnapshots.push({ taskId, snapshot: again });
  }
  const downloadRetries: JsonObject[] = [];
  for (const [taskId, retry] of held.downloadRetries) {
    downloadRetries.push({
      taskId,
      attempts: Math.max(0, Math.floor(retry.attempts)),
      nextRetryAt: Math.max(0, Math.floor(retry.nextRetryAt)),
      paused: retry.paused,
      error: retry.error,
      pausedNotificationShown: retry.pausedNotificationShown,
    });
  }
  return {
    schemaVersion: WORKSPACE_SCHEMA_VERSION,
    standardFolders: held.standardFolders,
    standards: held.standards,
    history: writeHistory(held.history),
    historyCleanupBackup: writeHistory(held.historyCleanupBackup),
    historyCleanupQueueIds: held.historyCleanupQueueIds,
    historyCleanupAddedTombstones: held.historyCleanupAddedTombstones,
    taskSnapshots,
    references: held.references,
    proposals: [],
    downloadRetries,
    taskQueueIds: held.taskQueueIds,
    clearedTaskIds: held.clearedTaskIds,
    deletedHistoryTaskIds: [...held.deletedHistoryTaskIds],
    knownTaskIds: [...held.knownTaskIds],
    unconfirmedKeys: held.unconfirmedKeys,
    // Copied and written out element by element, a shared list's view is slower than its plain copy.
    projectTasks: plainTaskLinks(held.projectTasks),
    projectCheckpoints: held.projectCheckpoints,
    canvas: held.canvas,
  };
}
