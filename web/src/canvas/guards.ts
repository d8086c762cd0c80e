// Guards on loading a canvas: a node the interface cannot read safely stops
// the load with its message, so nothing is saved over the stored project.

import { checkModel3dCamera } from '../model3d/camera';
import { isFiniteNumber, isInteger, isObject, isUuidShape, type JsonObject } from '../lib/values';

export const NEWER_CANVAS_MESSAGE = '此画布由更新版本创建，请升级 Lumidra 后打开；已阻止覆盖保存。';
export const SKILL_FOLDER_DAMAGED_MESSAGE = '技能或交付节点数据损坏，已停止覆盖保存。';
export const MODEL3D_TYPE_MESSAGE = '3D 节点类型损坏，已停止覆盖保存。';
export const MODEL3D_DAMAGED_MESSAGE = '3D 节点数据损坏，请从项目备份恢复；已停止覆盖保存。';

export class CanvasGuardError extends Error {}

/** The skill snapshot check of the skills subsystem; the default accepts any object. */
export type SkillSnapshotCheck = (snapshot: JsonObject) => boolean;

const FOLDER_STATES = ['idle', 'reading', 'ready', 'saving', 'saved', 'failed'];
const MATERIALS_STATES = ['idle', 'reading', 'ready', 'failed'];
const DELIVERY_STATES = ['idle', 'saving', 'saved', 'failed'];
const MATERIAL_KINDS = ['text', 'document', 'spreadsheet', 'image', 'video', 'other'];
const MATERIAL_ITEM_STATES = ['ready', 'partial', 'unsupported', 'error'];
const MODEL3D_STATES = ['idle', 'queued', 'running', 'succeeded', 'failed', 'pending_confirmation'];

const isStr = (v: unknown, max = Infinity): v is string => typeof v === 'string' && v.length <= max;
const optStr = (v: unknown, max: number) => v === undefined || isStr(v, max);

function materialsOk(data: JsonObject, items: unknown, status: unknown): boolean {
  if (!isStr(data.name, 200) || !Array.isArray(items) || items.length > 500) return false;
  if (!MATERIALS_STATES.includes(status as string) || !isStr(data.errorText)) return false;
  const ids = new Set<string>();
  for (const item of items) {
    if (!isObject(item) || !isStr(item.id) || !item.id || ids.has(item.id)) return false;
    ids.add(item.id);
    if (!isStr(item.name) || !isStr(item.relativePath) || !isStr(item.note) || !isStr(item.localPath, 4096)) return false;
    if (!isFiniteNumber(item.sizeBytes) || item.sizeBytes < 0) return false;
    if (!MATERIAL_KINDS.includes(item.kind as string) || !MATERIAL_ITEM_STATES.includes(item.status as string)) return false;
  }
  return true;
}

function deliveryOk(data: JsonObject, status: unknown): boolean {
  if (!DELIVERY_STATES.includes(status as string) || !isInteger(data.version) || data.version < 1) return false;
  if (!Array.isArray(data.items) || data.items.length > 1000) return false;
  if (![data.targetDir, data.runId, data.directory, data.errorText].every((v) => isStr(v))) return false;
  return data.items.every(
    (item) => isObject(item) && isStr(item.id) && isStr(item.name) && isStr(item.path) && (item.status === 'saved' || item.status === 'failed'),
  );
}

function skillOk(data: JsonObject, checkSnapshot: SkillSnapshotCheck): boolean {
  if (!isStr(data.skillId) || !isStr(data.runId) || !isStr(data.brief, 24000)) return false;
  if (!isInteger(data.skillVersion) || data.skillVersion < 0 || !('snapshot' in data)) return false;
  const snapshot = data.snapshot;
  if (snapshot !== null) {
    if (!isObject(snapshot) || !checkSnapshot(snapshot)) return false;
    if (snapshot.version !== data.skillVersion || data.skillVersion < 1 || !isStr(snapshot.publishedAt)) return false;
  }
  return data.budgetCredits === undefined || (isFiniteNumber(data.budgetCredits) && data.budgetCredits >= 0);
}

function folderOk(data: JsonObject): boolean {
  if (!isStr(data.name, 200) || !Array.isArray(data.materials) || !Array.isArray(data.outputMaterials)) return false;
  if (!isStr(data.inputErrorText) || !FOLDER_STATES.includes(data.status as string)) return false;
  // The folder's lists are read with the material rule under the folder's own name and error text.
  const asMaterials = (items: unknown) => materialsOk(data, items, 'ready');
  if (!asMaterials(data.materials) || !asMaterials(data.outputMaterials)) return false;
  const status = DELIVERY_STATES.includes(data.status as string) ? data.status : 'idle';
  return deliveryOk(data, status);
}

function model3dOk(data: JsonObject): boolean {
  if (data.kind !== 'model3d' || !isStr(data.instructions) || !isStr(data.requestId)) return false;
  if (!Array.isArray(data.referencePaths) || data.referencePaths.length > 6 || !data.referencePaths.every((p) => isStr(p))) return false;
  if (!(data.jobId === null || isStr(data.jobId)) || !MODEL3D_STATES.includes(data.status as string)) return false;
  const asset = data.asset;
  if (asset !== null && asset !== undefined) {
    if (!isObject(asset) || ![asset.id, asset.name, asset.localPath, asset.previewPath, asset.recipePath].every((v) => isStr(v))) return false;
  }
  if (!(data.modelId === undefined || data.modelId === '' || isUuidShape(data.modelId))) return false;
  if (!optStr(data.lastModelName, 200) || !optStr(data.phase, 64) || !optStr(data.analysisModelName, 200)) return false;
  if (!(data.recipeSchemaVersion === undefined || data.recipeSchemaVersion === 1 || data.recipeSchemaVersion === 2)) return false;
  if (!(data.useDivuv === undefined || typeof data.useDivuv === 'boolean')) return false;
  if (!(data.analysisJobId === undefined || isUuidShape(data.analysisJobId))) return false;
  if (!optStr(data.analysisInputSignature, 32000)) return false;
  if (data.camera !== null && data.camera !== undefined) {
    try {
      checkModel3dCamera(data.camera);
    } catch {
      return false;
    }
  }
  return true;
}

const GUARDED = ['skill', 'folder', 'delivery', 'materials'];

/** Throws a CanvasGuardError with the node's message when a guarded node is damaged. */
export function guardStoredNode(node: unknown, checkSnapshot: SkillSnapshotCheck): void {
  if (!isObject(node)) return;
  const data = isObject(node.data) ? node.data : null;
  const type = node.type;
  const kind = data?.kind;
  if (GUARDED.includes(type as string) || GUARDED.includes(kind as string)) {
    const fail = () => {
      throw new CanvasGuardError(SKILL_FOLDER_DAMAGED_MESSAGE);
    };
    if (!data || type !== kind) return fail();
    const ok =
      type === 'skill'
        ? skillOk(data, checkSnapshot)
        : type === 'folder'
          ? folderOk(data)
          : type === 'materials'
            ? materialsOk(data, data.items, data.status)
            : deliveryOk(data, data.status);
    if (!ok) fail();
  }
  if (type === 'image' && data && isObject(data.modelView)) {
    try {
      checkModel3dCamera(data.modelView.camera);
    } catch (error) {
      throw new CanvasGuardError((error as Error).message);
    }
  }
  if (type === 'model3d' || kind === 'model3d') {
    if (type !== 'model3d' || kind !== 'model3d') throw new CanvasGuardError(MODEL3D_TYPE_MESSAGE);
    if (!model3dOk(data!)) throw new CanvasGuardError(MODEL3D_DAMAGED_MESSAGE);
  }
}
