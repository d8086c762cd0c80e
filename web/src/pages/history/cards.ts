// What a history card, its details and the viewer show of a record: delivery
// labels, the card's actions, the thumbnail and its failure text, the viewer's
// sources, the selection's limits and the names results are saved under.

import { cutText } from '../../lib/text';
import { eagleFailureText } from '../../app/tasks/schedule';
import { readGenerationSnapshot } from '../../generation/snapshot';
import type { ViewerSource } from '../../components/proofing/panZoom';
import { deliveryState, localResultFiles, recordMediaType, relativeTime, type DeliveryRecord, type DeliveryStep, type HistoryView } from './records';

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export const MAX_SELECTED = 20;

/** The card's short label of the download and folder steps. */
export function stepLabel(step: DeliveryStep): string {
  switch (step.status) {
    case 'succeeded':
      return '已保存';
    case 'failed':
      return '失败';
    case 'unknown':
      return '结果未知';
    default:
      return '未请求';
  }
}

export function eagleLabel(d: DeliveryRecord): string {
  if (d.eagle.status === 'unknown') return '结果未知，请先去 Eagle 确认';
  if (d.eagle.status === 'succeeded') return '成功';
  if (d.eagle.status === 'failed') {
    const some = d.eagleFiles.some((f) => f.status === 'succeeded');
    return some ? 'Eagle 部分失败' : '失败';
  }
  return '未请求';
}

/** The details dialog's wording of a step. */
export function detailStateText(step: DeliveryStep): string {
  switch (step.status) {
    case 'unknown':
      return '结果未知，请检查对应目的地';
    case 'succeeded':
      return '成功';
    case 'failed':
      return '失败';
    default:
      return '未请求';
  }
}

export function deliverySummary(record: HistoryView): string[] {
  const d = deliveryState(record);
  return [`本机：${stepLabel(d.download)}`, `指定目录：${stepLabel(d.folder)}`, `Eagle：${eagleLabel(d)}`];
}

export function deliveryLines(record: HistoryView): string[] {
  const d = deliveryState(record);
  const line = (name: string, step: DeliveryStep, state = detailStateText(step)) => `${name}：${state}${step.error ? `（${eagleFailureText(step.error, () => undefined)}）` : ''}`;
  return [
    line('云端任务', d.cloud),
    line('下载', d.download),
    line('指定目录', d.folder),
    line('Eagle 回存', d.eagle, eagleLabel(d)),
    ...d.eagleFiles.map((f) => `Eagle 文件 ${f.localPath}：${detailStateText(f)}`),
  ];
}

export type CardAction = 'reuse' | 'details' | 'retryDownload' | 'retryFolder' | 'retryEagle';

/** The overlay's buttons, the first matching case. */
export function cardActions(record: HistoryView & { sourceTaskId?: unknown }): CardAction[] {
  if (record.status === 'failed') return ['reuse', 'details'];
  const d = deliveryState(record);
  if (d.download.status === 'failed' && text(record.sourceTaskId)) return ['retryDownload', 'details'];
  if (d.folder.status === 'failed') return ['retryFolder', 'details'];
  if (d.eagleFiles.some((f) => f.status === 'failed')) return ['retryEagle', 'details'];
  return ['reuse', 'details'];
}

export const ACTION_LABELS: Record<CardAction, { idle: string; running?: string }> = {
  reuse: { idle: '复用提示词' },
  details: { idle: '查看详情' },
  retryDownload: { idle: '重试下载', running: '正在重试' },
  retryFolder: { idle: '重试目录保存', running: '正在保存' },
  retryEagle: { idle: '重试 Eagle', running: '正在重试' },
};

export interface Thumbnail {
  kind: 'image' | 'video' | 'none';
  /** The local file's address, else the result address. */
  src: string;
  /** The result address when the local file does not load. */
  fallback: string;
  /** Shown when nothing loads. */
  failure: string;
}

export interface AddressOf {
  image(path: string): string;
  video(path: string): string;
}

function firstResult(record: HistoryView): { url: string; localPath: string } | null {
  const first = (Array.isArray(record.results) ? record.results : []).find(isObject);
  return first ? { url: text(first.url), localPath: text(first.localPath) } : null;
}

export function thumbnailFor(record: HistoryView, address: AddressOf): Thumbnail {
  if (recordMediaType(record) === 'video') {
    const video = isObject(record.video) ? record.video : {};
    const local = text(video.localPath);
    const url = text(video.url);
    const src = local ? address.video(local) : url;
    return { kind: src ? 'video' : 'none', src, fallback: local ? url : '', failure: src ? '视频无法加载' : emptyText(record) };
  }
  const first = firstResult(record);
  const local = first?.localPath ?? '';
  const url = first?.url ?? '';
  if (!local && !url) return { kind: 'none', src: '', fallback: '', failure: emptyText(record) };
  return { kind: 'image', src: local ? address.image(local) : url, fallback: local ? url : '', failure: local && !url ? '本地原图不可用' : '图片无法加载' };
}

const emptyText = (record: HistoryView) => (record.status === 'failed' ? '渲染失败' : '无图');

export interface RecordFacts extends HistoryView {
  aspect?: unknown;
  standardVersion?: unknown;
  durationMs?: unknown;
}

export function cardLine(record: RecordFacts, now: number): string {
  const count = recordMediaType(record) === 'video' ? '视频' : `${Array.isArray(record.results) ? record.results.length : 0} 张`;
  const duration = typeof record.durationMs === 'number' && Number.isFinite(record.durationMs) && record.durationMs >= 0 ? ` · 用时 ${(record.durationMs / 1000).toFixed(1)}s` : '';
  return `${text(record.standardName)} · v${Number(record.standardVersion) || 0} · ${text(record.aspect)} · ${count} · ${relativeTime(record.createdAt, now)}${duration}`;
}

/** The viewer's pictures of one record: every result of an image record, the video of a video record. */
export function viewerSources(record: RecordFacts, address: AddressOf, now: number): ViewerSource[] {
  const name = text(record.standardName);
  const prompt = text(record.prompt);
  if (recordMediaType(record) === 'video') {
    const thumb = thumbnailFor(record, address);
    return thumb.kind === 'video' ? [{ id: `${record.id}:video`, src: thumb.src, fallbackSrc: thumb.fallback || undefined, mediaType: 'video', label: name, prompt }] : [];
  }
  const results = (Array.isArray(record.results) ? record.results : []).filter(isObject);
  return results
    .map((r, i): ViewerSource => {
      const local = text(r.localPath);
      const url = text(r.url);
      const label = i === 0 ? `${name} · v${Number(record.standardVersion) || 0} · ${text(record.aspect)} · ${relativeTime(record.createdAt, now)}` : `${name} · 结果 ${i + 1}`;
      return { id: `${record.id}:${i}`, src: local ? address.image(local) : url || undefined, fallbackSrc: local && url ? url : undefined, mediaType: 'image', label, prompt };
    })
    .filter((s) => s.src || s.fallbackSrc);
}

/** The comparison's pictures: every result image of the selected image records. */
export function comparisonSources(records: readonly RecordFacts[], address: AddressOf, now: number): ViewerSource[] {
  return records.filter((r) => recordMediaType(r) === 'image').flatMap((r) => viewerSources(r, address, now));
}

export const COMPARE_TITLE = { blocked: '至少选择两张有可用来源的图片', ready: '并排比较选中的图片' };

/**
 * A selection toggle: records the filters no longer show drop out, and a
 * new one joins only below the limit.
 */
export function toggleSelected(selected: readonly string[], id: string, visible: ReadonlySet<string>): string[] {
  const kept = selected.filter((s) => visible.has(s));
  if (kept.includes(id)) return kept.filter((s) => s !== id);
  if (kept.length >= MAX_SELECTED || !visible.has(id)) return kept;
  return [...kept, id];
}

/** The selection bar's notes: a video among them, the canvas blocking reason (when given), the limit. */
export function selectionNotes(records: readonly HistoryView[], canvasBlock = ''): string[] {
  const notes: string[] = [];
  if (records.some((r) => recordMediaType(r) === 'video')) notes.push('比较仅使用图片；视频不能作为图片加入画布。');
  if (canvasBlock) notes.push(canvasBlock);
  if (records.length >= MAX_SELECTED) notes.push('已达上限，可取消已选方案后重新选择。');
  return notes;
}

/** Why the selection cannot go onto the canvas now (first match), or "". */
export function canvasBlockReason(records: readonly HistoryView[], canvasOpen: boolean, adding: boolean): string {
  if (!canvasOpen) return '请先打开一个画布项目。';
  if (records.some((r) => recordMediaType(r) === 'video')) return '视频不能作为图片加入画布。';
  if (records.some((r) => !hasLocalImages(r))) return '部分方案没有可用的本地图片，请先完成下载。';
  if (adding) return '正在向画布添加素材，请稍候。';
  return '';
}

/** The details' "加入当前画布" title. */
export const addToCanvasTitle = (canvasName: string) => (canvasName ? `加入“${canvasName}”，每张结果建立一个素材节点` : '请先打开一个画布项目');

/**
 * The canvas a record came from: its project (else the project of the task
 * entry of its source task) and, when the entry names the same project, the node.
 */
export function sourceCanvas(
  record: HistoryView & { id: string; sourceTaskId?: unknown; projectId?: unknown },
  projectTasks: readonly { taskId: string; projectId: string; nodeId: string }[],
): { projectId: string; nodeId: string | null } | null {
  const taskId = text(record.sourceTaskId) || record.id;
  const entry = projectTasks.find((t) => t.taskId === taskId);
  const projectId = text(record.projectId) || entry?.projectId || '';
  if (!projectId) return null;
  return { projectId, nodeId: entry && entry.projectId === projectId ? entry.nodeId : null };
}

/** "{i}-{brief, else prompt, else Lumidra}": the numeric prefix keeps equal briefs apart. */
export function exportBaseName(position: number, record: HistoryView): string {
  const name = text(record.brief).trim() || text(record.prompt).trim() || 'Lumidra';
  return `${position}-${cutText(name, 60)}`;
}

export function folderBaseName(record: HistoryView): string {
  return cutText(text(record.prompt).trim() || text(record.brief).trim() || '未命名', 60);
}

export function eagleProjectName(record: HistoryView): string {
  return cutText(text(record.brief).trim(), 32) || '绘枢作品';
}

const UNCERTAIN = [
  'deadline has elapsed',
  'connection reset',
  'connection closed',
  'connection aborted',
  'broken pipe',
  'unexpected eof',
  'incomplete message',
  'body error',
  'malformed json',
  'invalid json',
  '解析 eagle 响应失败',
  '连接中断',
  '连接重置',
  '断连',
];

/** An Eagle failure whose outcome cannot be known (the item may have been added). */
export function classifyDeliveryError(error: string): 'unknown' | 'failed' {
  const lower = error.toLowerCase();
  if (/\btimed?\s*out/.test(lower)) return 'unknown';
  return UNCERTAIN.some((u) => lower.includes(u)) ? 'unknown' : 'failed';
}

export interface ProjectOption {
  value: string;
  label: string;
}

/** The project select: every listed project by name, and the open one when the list lacks it. */
export function projectOptions(listing: unknown, openProjectId: string | null): ProjectOption[] {
  const options: ProjectOption[] = [{ value: '', label: '全部项目' }];
  for (const p of projectChoices(listing)) options.push({ value: p.id, label: p.name || p.id });
  if (openProjectId && !options.some((o) => o.value === openProjectId)) options.splice(1, 0, { value: openProjectId, label: '当前项目' });
  return options;
}

/** The listed projects by id and name, for the continuation's target. */
export function projectChoices(listing: unknown): { id: string; name: string }[] {
  const projects = isObject(listing) && Array.isArray(listing.projects) ? listing.projects : Array.isArray(listing) ? listing : [];
  return projects.filter((p): p is Record<string, unknown> => isObject(p) && text(p.id) !== '').map((p) => ({ id: text(p.id), name: text(p.name) }));
}

export function hasLocalImages(record: HistoryView): boolean {
  return recordMediaType(record) === 'image' && localResultFiles(record).length > 0;
}

export interface GenerationFacts {
  title: string;
  note?: string;
  pairs: [string, string][];
  referencePaths: string[];
  rules: string[];
}

const VIDEO_METHODS: Record<string, string> = { text: '文生视频', first_last: '首尾帧', omni: '参考图' };

/** The details' "生成时的参数", read from the record's snapshot. */
export function generationFacts(record: HistoryView & { generation?: unknown }): GenerationFacts {
  const g = readGenerationSnapshot(record.generation);
  if (!g) return { title: '生成参数', note: '这条历史未保存完整参数。继续方案时需要重新确认模型、尺寸和参考素材。', pairs: [], referencePaths: [], rules: [] };
  const or = (v: string | undefined) => (v ? v : '未记录');
  const paths = g.referencePaths ?? [];
  const references =
    g.useReferenceImages === undefined ? '未记录是否启用' : !g.useReferenceImages ? '未启用' : paths.length === 0 ? '启用 · 原路径未记录' : `启用 · ${paths.length} 张`;
  const video = recordMediaType(record) === 'video';
  const pairs: [string, string][] = [
    ['模型', or(g.model)],
    ['画幅 / 分辨率', `${or(g.aspect)} / ${or(g.resolution)}`],
    ['负向提示词', g.negative || '无'],
    ['参考素材', references],
  ];
  if (!video) pairs.push(['图片数量', g.count ? String(g.count) : '未记录']);
  pairs.push(['原规范', `${g.standardName || '未指定'} · v${g.standardVersion}`]);
  if (video) {
    const v = g.videoParameters;
    pairs.push(['视频方式', (v && VIDEO_METHODS[v.method]) || '未记录']);
    pairs.push(['时长 / 音频', v ? `${v.durationSeconds} 秒 / ${v.generateAudio ? '生成音频' : '不生成音频'}` : '未记录']);
    pairs.push(['模型模式', v ? v.catalogMode || '未指定' : '未记录']);
  }
  return { title: '生成时的参数', pairs, referencePaths: useful(g.useReferenceImages, paths), rules: g.standardRules ?? [] };
}

const useful = (enabled: boolean | undefined, paths: string[]) => (enabled ? paths : []);
