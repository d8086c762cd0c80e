// The input side of skills: what a folder node offers as materials, when it
// may feed a skill, and how a run's materials are read into text and pictures
// (video frames included).

import { messageOf } from '../platform/errors';
import { isObject } from '../lib/values';

export interface SkillMaterial {
  id: string;
  name: string;
  relativePath: string;
  localPath: string;
  kind: string;
  sizeBytes: number;
  status: 'ready' | 'partial' | 'unsupported' | 'error';
  note: string;
}

export type FolderStatus = 'idle' | 'ready' | 'reading' | 'saving' | 'saved' | 'failed';

export interface FolderItem {
  id: string;
  name: string;
  status: 'saved' | 'failed';
  error?: string;
  path?: string;
}

export interface FolderNodeData {
  kind: 'folder';
  name: string;
  materials: SkillMaterial[];
  outputMaterials: SkillMaterial[];
  targetDir: string;
  runId: string;
  version: number;
  directory: string;
  items: FolderItem[];
  status: FolderStatus;
  errorText: string;
  inputErrorText: string;
  locked?: boolean;
}

export const MAX_FOLDER_MATERIALS = 500;

export function newFolderData(): FolderNodeData {
  return {
    kind: 'folder',
    name: '文件夹',
    materials: [],
    outputMaterials: [],
    targetDir: '',
    runId: '',
    version: 1,
    directory: '',
    items: [],
    status: 'idle',
    errorText: '',
    inputErrorText: '',
  };
}

export const materialKey = (m: Pick<SkillMaterial, 'id' | 'localPath' | 'relativePath'>): string => (m.localPath ? `${m.localPath}\n${m.relativePath}` : `id:${m.id}`);

/** A later duplicate replaces the earlier value in the earlier position. */
export function dedupeMaterials(list: readonly SkillMaterial[]): SkillMaterial[] {
  const byKey = new Map<string, SkillMaterial>();
  for (const material of list) byKey.set(materialKey(material), material);
  return [...byKey.values()];
}

export function folderMaterials(data: unknown): SkillMaterial[] {
  if (!isObject(data)) return [];
  if (data.kind === 'materials') return Array.isArray(data.items) ? (data.items as SkillMaterial[]) : [];
  if (data.kind !== 'folder') return [];
  return dedupeMaterials([...((data.materials as SkillMaterial[]) ?? []), ...((data.outputMaterials as SkillMaterial[]) ?? [])]);
}

export interface EdgeLike {
  source: string;
  target: string;
  data?: { kind?: string };
}

export function isOutputFolder(nodeId: string, data: FolderNodeData, edges: readonly EdgeLike[]): boolean {
  return Boolean(
    data.targetDir ||
      data.directory ||
      data.runId ||
      data.items.length ||
      data.outputMaterials.length ||
      edges.some((e) => e.target === nodeId && e.data?.kind === 'artifact'),
  );
}

/** Why a folder cannot feed a skill yet, or null. */
export function checkFolderAsInput(data: FolderNodeData): string | null {
  if (data.status === 'saving' || data.status === 'reading') return '文件夹正在更新，请等待文件准备完成后再运行。';
  if (data.runId && !data.items.length && !data.outputMaterials.length) return '上游技能尚未输出文件，请等待完成后再运行下一技能。';
  if (data.inputErrorText) return `文件夹输出尚未准备为输入：${data.inputErrorText}`;
  if (data.items.some((i) => i.status === 'failed')) return '上游文件夹还有未保存的结果，请先重试保存。';
  if (data.items.some((i) => i.status === 'saved') && !data.outputMaterials.length) return '请在文件夹详情中准备输出文件，再运行下一技能。';
  return null;
}

// ---------------------------------------------------------------- reading

export interface MaterialReadServices {
  /** `read_skill_materials`: {text, referencePaths, items: [{id, status, note}], truncated}. */
  readSkillMaterials(items: SkillMaterial[], maxChars: number): Promise<unknown>;
  extractVideoFrames(material: SkillMaterial): Promise<{ text: string; paths: string[] }>;
}

export interface RunMaterials {
  text: string;
  referencePaths: string[];
  notes: string[];
}

export async function readRunMaterials(materials: readonly SkillMaterial[], services: MaterialReadServices): Promise<RunMaterials> {
  const list = dedupeMaterials(materials);
  if (list.length === 0) return { text: '', referencePaths: [], notes: [] };
  const chunks = Math.ceil(list.length / 100);
  const maxChars = Math.max(1000, Math.floor(16000 / chunks));
  const texts: string[] = [];
  const paths: string[] = [];
  const notes: string[] = [];
  const names = new Map(list.map((m) => [m.id, m.name]));
  for (let start = 0; start < list.length; start += 100) {
    const chunk = list.slice(start, start + 100);
    const reply = (await services.readSkillMaterials(chunk, maxChars)) as Record<string, unknown>;
    if (typeof reply?.text === 'string' && reply.text) texts.push(reply.text);
    if (Array.isArray(reply?.referencePaths)) paths.push(...(reply.referencePaths as string[]));
    for (const item of Array.isArray(reply?.items) ? (reply.items as Record<string, unknown>[]) : []) {
      if (item.status === 'unsupported' || item.status === 'error') notes.push(`${names.get(String(item.id)) ?? String(item.id)}：${String(item.note ?? '')}`);
    }
    if (reply?.truncated) notes.push(`第 ${start + 1}–${start + chunk.length} 项材料超过读取范围，当前只包含已标明的节选。`);
  }
  for (const material of list.filter((m) => m.kind === 'video')) {
    try {
      const frames = await services.extractVideoFrames(material);
      texts.push(frames.text);
      paths.push(...frames.paths);
    } catch (error) {
      notes.push(messageOf(error));
    }
  }
  return { text: texts.join('\n\n'), referencePaths: [...new Set(paths)], notes };
}

/** The shell's commands a run's material reading goes through. */
export interface MaterialCommands {
  readSkillMaterials(items: SkillMaterial[], maxChars: number): Promise<unknown>;
  saveSkillMaterialFrame(png: string, name: string): Promise<unknown>;
}

/** The shell's material reading, video frames included: one form for skill runs and the assistant's requests. */
export function materialReaders(commands: MaterialCommands, toAssetUrl: (path: string) => string): MaterialReadServices {
  const frames: VideoFrameServices = {
    toAssetUrl,
    saveFrame: async (png, name) => {
      const saved = (await commands.saveSkillMaterialFrame(png, name)) as { localPath?: unknown } | null;
      if (typeof saved?.localPath !== 'string' || !saved.localPath) throw new Error('视频参考帧保存结果无效。');
      return saved.localPath;
    },
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (id) => clearTimeout(id as ReturnType<typeof setTimeout>),
  };
  return {
    readSkillMaterials: (items, maxChars) => commands.readSkillMaterials(items, maxChars),
    extractVideoFrames: (material) => extractVideoFrames(material, frames),
  };
}

// ---------------------------------------------------------------- video frames

export const FRAME_WAIT_MS = 15_000;

/** The three frame times: 10 %, 50 % and 90 %, kept within the video. */
export function frameTimes(duration: number): number[] {
  return [0.1, 0.5, 0.9].map((f) => Math.min(Math.max(0, duration * f), Math.max(0, duration - 0.05)));
}

/** The picture size with its longer side at most 1024, never enlarged. */
export function frameSize(width: number, height: number): { width: number; height: number } {
  const scale = Math.min(1, 1024 / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}

export interface VideoFrameServices {
  toAssetUrl(path: string): string;
  saveFrame(png: string, name: string): Promise<string>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(id: unknown): void;
}

const frameCache = new Map<string, { text: string; paths: string[] }>();

export async function extractVideoFrames(material: SkillMaterial, services: VideoFrameServices): Promise<{ text: string; paths: string[] }> {
  const cacheKey = `${material.localPath}\n${material.sizeBytes}`;
  const cached = frameCache.get(cacheKey);
  if (cached) return cached;
  const name = material.name;
  const video = document.createElement('video');
  video.muted = true;
  video.preload = 'auto';
  // The event alone is not enough: 'seeked' (and 'loadeddata') can reach the page before the picture for
  // the new position is presented, and drawImage copies the presented one. Where the element reports
  // presented pictures, the wait also takes the first one after it began, so it is asked before the change.
  // A hidden page presents nothing, so there the event is all there is.
  const reportsFrames = typeof video.requestVideoFrameCallback === 'function';
  const wait = (event: 'loadeddata' | 'seeked') =>
    new Promise<void>((resolve, reject) => {
      const timer = services.setTimeout(() => done(new Error(`读取视频「${name}」超时。`)), FRAME_WAIT_MS);
      let fired = false;
      let presented = !reportsFrames || document.visibilityState === 'hidden';
      const frameRequest = presented ? 0 : video.requestVideoFrameCallback(() => {
        presented = true;
        settle();
      });
      const onEvent = () => {
        fired = true;
        settle();
      };
      const onVisibility = () => {
        if (document.visibilityState !== 'hidden') return;
        presented = true;
        settle();
      };
      const onError = () => done(new Error(`无法读取视频「${name}」，请使用可播放的 MP4/MOV 文件。`));
      function settle() {
        if (fired && presented) done(null);
      }
      function done(error: Error | null) {
        services.clearTimeout(timer);
        if (!presented) video.cancelVideoFrameCallback(frameRequest);
        video.removeEventListener(event, onEvent);
        video.removeEventListener('error', onError);
        document.removeEventListener('visibilitychange', onVisibility);
        if (error) reject(error);
        else resolve();
      }
      video.addEventListener(event, onEvent);
      video.addEventListener('error', onError);
      document.addEventListener('visibilitychange', onVisibility);
    });
  try {
    const loaded = wait('loadeddata');
    video.src = services.toAssetUrl(material.localPath);
    await loaded;
    const duration = video.duration;
    if (!(duration > 0) || !Number.isFinite(duration) || !video.videoWidth || !video.videoHeight) throw new Error(`视频「${name}」没有可读取的画面。`);
    const size = frameSize(video.videoWidth, video.videoHeight);
    const canvas = document.createElement('canvas');
    canvas.width = size.width;
    canvas.height = size.height;
    const context = canvas.getContext('2d');
    if (!context) throw new Error('视频画面读取不可用。');
    const times = frameTimes(duration);
    const paths: string[] = [];
    for (const [index, time] of times.entries()) {
      if (Math.abs(video.currentTime - time) > 0.01) {
        const seeked = wait('seeked');
        video.currentTime = time;
        await seeked;
      }
      context.drawImage(video, 0, 0, size.width, size.height);
      paths.push(await services.saveFrame(canvas.toDataURL('image/png'), `${name}-画面${index + 1}`));
    }
    const result = {
      text: `视频「${material.relativePath || name}」：${duration.toFixed(1)} 秒，${video.videoWidth}×${video.videoHeight}；提供 ${times.map((t) => t.toFixed(1)).join('、')} 秒的代表画面。未读取音轨，也不能据此声称逐帧分析完整视频。`,
      paths,
    };
    frameCache.set(cacheKey, result);
    return result;
  } finally {
    video.pause();
    video.removeAttribute('src');
    video.load();
  }
}

// ---------------------------------------------------------------- folder changes

/** The folder with newly imported materials after its own; more than 500 is refused. */
export function withAddedMaterials(data: FolderNodeData, added: readonly SkillMaterial[]): FolderNodeData {
  const materials = dedupeMaterials([...data.materials, ...added]);
  if (materials.length > MAX_FOLDER_MATERIALS) throw new Error('一个文件夹最多保留 500 个输入文件。');
  return { ...data, materials, status: data.status === 'saved' ? 'saved' : 'ready', errorText: '' };
}

/** A newly chosen output folder starts empty. */
export const withTargetDir = (data: FolderNodeData, targetDir: string): FolderNodeData => ({
  ...data,
  targetDir,
  items: [],
  directory: '',
  status: 'idle',
  runId: '',
  outputMaterials: [],
  inputErrorText: '',
});

/** The next save goes into a new version folder. */
export const withNewVersion = (data: FolderNodeData): FolderNodeData => ({
  ...data,
  version: data.version + 1,
  items: [],
  directory: '',
  status: 'idle',
  errorText: '',
  inputErrorText: '',
  outputMaterials: [],
});
