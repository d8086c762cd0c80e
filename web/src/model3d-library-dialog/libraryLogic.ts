// The 3D records: the gateway's jobs and the white models on this computer,
// both paged, and how a record becomes a usable white model for the viewer or
// the canvas (a job whose local file is gone is rebuilt from its recipe).
import type { Invoke } from '../api/commandClient';
import type { Model3dAssetRecord, Model3dJob } from '../model3d/jobs';
import type { Model3dEngine } from '../model3d/engine';

export interface JobItem extends Model3dJob {
  title?: string;
  createdAt?: string;
}
export interface LocalItem extends Model3dAssetRecord {
  createdAt?: string;
  camera?: unknown;
}
export interface Page<T> {
  items: T[];
  hasMore: boolean;
}

export interface RecordSelection {
  asset: Pick<Model3dAssetRecord, 'id' | 'name' | 'localPath' | 'previewPath' | 'recipePath'>;
  referencePaths: string[];
  context: Model3dAssetRecord['context'] | null;
  camera: unknown;
  job?: JobItem;
}

export const LIBRARY_MESSAGES = {
  jobsFailed: '生成记录暂时无法读取，请刷新重试。',
  localFailed: '本地白模暂时无法读取，请刷新重试。',
  moreFailed: '记录加载失败，请刷新重试。',
  nothingToView: '原任务尚无可查看的白模，请刷新任务状态。',
  openFailed:
    '白模读取失败：本地文件无法读取，且未能从原任务恢复。请检查网络后刷新记录，再打开原任务；导入模型请检查文件是否仍在原位置并重新导入。持续失败请联系管理员。',
  queryFailed: '暂时无法查询原任务，可能是网络或服务异常。检查网络后点击“查询原任务”，勿重复生成；持续失败请复制任务号联系管理员。',
  endFailed: '暂未确认任务是否结束，请查询原任务。',
} as const;

export const LOCAL_PAGE = 30;

/** A later page merged by id: a listed id keeps its place and takes the new item. */
export function mergePage<T extends { id: string }>(list: readonly T[], page: readonly T[]): T[] {
  const byId = new Map(page.map((item) => [item.id, item]));
  const merged = list.map((item) => byId.get(item.id) ?? item);
  const known = new Set(list.map((item) => item.id));
  for (const item of page) if (!known.has(item.id)) merged.push(item);
  return merged;
}

export function selectionOf(asset: LocalItem, job?: JobItem): RecordSelection {
  const context = asset.context ?? null;
  return {
    asset: { id: asset.id, name: asset.name, localPath: asset.localPath, previewPath: asset.previewPath, recipePath: asset.recipePath },
    referencePaths: Array.isArray(context?.referencePaths) ? [...context.referencePaths] : [],
    context,
    camera: asset.camera ?? null,
    ...(job ? { job } : {}),
  };
}

export interface ResolveServices {
  invoke: Invoke;
  loadEngine(): Promise<Model3dEngine>;
}

/**
 * The white model of a finished job: its local copy when the file still
 * loads, else one rebuilt from the job's recipe (keeping the old copy's
 * photos). Returns the selection and the rebuilt model, if one was made.
 */
export async function resolveJobAsset(job: JobItem, listed: readonly LocalItem[], services: ResolveServices): Promise<{ selection: RecordSelection; rebuilt: LocalItem | null }> {
  const engine = await services.loadEngine();
  let local: LocalItem | null = listed.find((item) => item.context?.jobId === job.id) ?? null;
  if (!local) local = ((await services.invoke('find_model3d_asset', { jobId: job.id })) as LocalItem | null) ?? null;
  if (local) {
    try {
      const base64 = (await services.invoke('read_model3d_asset', { path: local.localPath })) as string;
      engine.disposeModel((await engine.loadModelGlb(engine.fromBase64(base64))) as never);
      return { selection: selectionOf(local, job), rebuilt: null };
    } catch {
      // Unusable file: rebuilt from the job below.
    }
  }
  const fresh = (await services.invoke('get_model3d_job', { id: job.id, byRequest: false })) as JobItem;
  if (fresh.status !== 'succeeded' || fresh.recipe === undefined) throw new Error(LIBRARY_MESSAGES.nothingToView);
  const scene = engine.buildRecipeScene(fresh.recipe);
  try {
    const glb = await engine.exportModelGlb(scene as never);
    const recipe = fresh.recipe as { title?: unknown };
    const photos = local?.context?.referencePaths;
    const saved = (await services.invoke('save_model3d_asset', {
      name: typeof recipe.title === 'string' ? recipe.title : '白模',
      glbBase64: engine.toBase64(glb),
      recipe: JSON.stringify(fresh.recipe),
      context: { jobId: fresh.id, modelId: fresh.modelId, modelName: fresh.modelName, ...(Array.isArray(photos) ? { referencePaths: photos } : {}) },
    })) as LocalItem;
    return { selection: selectionOf(saved, { ...job, ...fresh }), rebuilt: saved };
  } finally {
    engine.disposeModel(scene as never);
  }
}

export function jobStatusLabel(job: Pick<JobItem, 'status' | 'phase'>): string {
  if (job.phase === 'abandoned') return '已结束';
  return { queued: '排队中', running: '生成中', succeeded: '已完成', failed: '失败', pending_confirmation: '待核对' }[job.status] ?? '';
}

/** Month, day, hour and minute, two digits each; nothing for an invalid time. */
export function recordTime(value: unknown): string {
  if (typeof value !== 'string') return '';
  const date = new Date(value);
  if (Number.isNaN(date.getTime())) return '';
  return date.toLocaleString('zh-CN', { month: '2-digit', day: '2-digit', hour: '2-digit', minute: '2-digit', hour12: false });
}
