// The project entries the workspace document carries for open projects: task
// links (which node of which project submitted a task) and save checkpoints.
//
//   const links = readProjectTaskLinks(doc.projectTasks);
//   const checkpoints = readProjectCheckpoints(doc.projectCheckpoints, loadCanvasDocument); // throws on a newer canvas

import { deepCopy, isInteger, isObject, isUuidV1to5, type JsonObject } from '../../lib/values';

export interface ProjectTaskLink {
  taskId: string;
  projectId: string;
  nodeId: string;
  snapshot: JsonObject;
  attemptId?: string;
  idempotencyKey?: string;
  submissionIndex?: number;
}

export interface ProjectCheckpoint {
  projectId: string;
  baseRevision: number;
  baseCanvas: JsonObject;
  canvas: JsonObject;
}

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim().length > 0;

export function readProjectTaskLinks(value: unknown): ProjectTaskLink[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const links: ProjectTaskLink[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const { taskId, projectId, nodeId, snapshot, attemptId, idempotencyKey, submissionIndex } = entry;
    if (typeof taskId !== 'string' || taskId.length === 0 || seen.has(taskId)) continue;
    if (!isUuidV1to5(projectId) || typeof nodeId !== 'string' || nodeId.length === 0) continue;
    if (!isObject(snapshot) || typeof snapshot.model !== 'string' || typeof snapshot.prompt !== 'string') continue;
    if (attemptId !== undefined && !nonBlank(attemptId)) continue;
    if (idempotencyKey !== undefined && !nonBlank(idempotencyKey)) continue;
    if (submissionIndex !== undefined && !(isInteger(submissionIndex) && submissionIndex >= 0)) continue;
    seen.add(taskId);
    const link: ProjectTaskLink = { taskId, projectId, nodeId, snapshot: deepCopy(snapshot) };
    if (attemptId !== undefined) link.attemptId = attemptId;
    if (idempotencyKey !== undefined) link.idempotencyKey = idempotencyKey;
    if (submissionIndex !== undefined) link.submissionIndex = submissionIndex;
    links.push(link);
  }
  return links;
}

/**
 * `readCanvas` is the canvas reader; it throws on a canvas that must not be
 * touched (a newer schema version, a damaged guarded node), which fails the
 * whole workspace read so nothing is saved over it.
 */
export function readProjectCheckpoints(value: unknown, readCanvas: (canvas: unknown) => unknown): ProjectCheckpoint[] {
  if (!Array.isArray(value)) return [];
  const seen = new Set<string>();
  const out: ProjectCheckpoint[] = [];
  for (const entry of value) {
    if (!isObject(entry)) continue;
    const { projectId, baseRevision, baseCanvas, canvas } = entry;
    if (typeof projectId !== 'string' || seen.has(projectId)) continue;
    if (!isInteger(baseRevision) || baseRevision < 1) continue;
    if (!isObject(canvas) || !Array.isArray(canvas.nodes) || !isObject(baseCanvas)) continue;
    readCanvas(baseCanvas);
    readCanvas(canvas);
    seen.add(projectId);
    out.push({ projectId, baseRevision, baseCanvas: deepCopy(baseCanvas), canvas: deepCopy(canvas) });
  }
  return out;
}
