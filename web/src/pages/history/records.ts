// How the history page reads a record: its media, its delivery (also for
// records written by older versions), its badge, the filters and paging.

export type StepStatus = 'not_requested' | 'succeeded' | 'failed' | 'unknown';
export interface DeliveryStep {
  status: StepStatus;
  error?: string;
  /** The folder step's copies. */
  paths?: string[];
}
export interface EagleFile {
  localPath: string;
  status: StepStatus;
  error?: string;
}
export interface DeliveryRecord {
  cloud: DeliveryStep;
  download: DeliveryStep;
  folder: DeliveryStep;
  eagle: DeliveryStep;
  eagleFiles: EagleFile[];
}

export interface HistoryView {
  id: string;
  createdAt?: unknown;
  status?: unknown;
  prompt?: unknown;
  brief?: unknown;
  standardName?: unknown;
  mediaType?: unknown;
  results?: unknown;
  video?: unknown;
  excellent?: unknown;
  eagleState?: unknown;
  delivery?: unknown;
  downloadError?: unknown;
  projectId?: unknown;
}

export const PAGE_SIZE = 12;
export const LOAD_MORE_DISTANCE_PX = 400;
export const LEGACY_EAGLE_ERROR = '旧版回存状态无法确认，请先在 Eagle 中检查';

const STATUSES: readonly StepStatus[] = ['not_requested', 'succeeded', 'failed', 'unknown'];
const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown) => (typeof v === 'string' ? v : '');

export function recordMediaType(record: HistoryView): 'image' | 'video' {
  if (record.mediaType === 'image' || record.mediaType === 'video') return record.mediaType;
  return isObject(record.video) ? 'video' : 'image';
}

export function localResultFiles(record: HistoryView): string[] {
  if (recordMediaType(record) === 'video') {
    const path = isObject(record.video) ? text(record.video.localPath) : '';
    return path ? [path] : [];
  }
  return (Array.isArray(record.results) ? record.results : []).map((r) => (isObject(r) ? text(r.localPath) : '')).filter(Boolean);
}

function readStep(value: unknown): DeliveryStep {
  if (!isObject(value)) return { status: 'not_requested' };
  const status = STATUSES.includes(value.status as StepStatus) ? (value.status as StepStatus) : 'not_requested';
  const error = text(value.error);
  const step: DeliveryStep = error ? { status, error } : { status };
  if (Array.isArray(value.paths)) step.paths = value.paths.filter((p): p is string => typeof p === 'string');
  return step;
}

export function aggregateEagleFiles(files: readonly EagleFile[]): DeliveryStep {
  const first = (status: StepStatus) => files.find((f) => f.status === status);
  const unknown = first('unknown');
  if (unknown) return unknown.error ? { status: 'unknown', error: unknown.error } : { status: 'unknown' };
  const failed = first('failed');
  if (failed) return failed.error ? { status: 'failed', error: failed.error } : { status: 'failed' };
  if (files.length === 0 || files.every((f) => f.status === 'not_requested')) return { status: 'not_requested' };
  return { status: 'succeeded' };
}

/** Web addresses removed, a trailing colon removed, runs of spaces collapsed. */
export function cleanLegacyError(error: string): string | undefined {
  const cleaned = error
    .replace(/https?:\/\/\S+/gi, '')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/[:：]$/, '')
    .trim();
  return cleaned || undefined;
}

function legacyEagleFiles(record: HistoryView, stored: DeliveryStep | null): EagleFile[] {
  return localResultFiles(record).map((localPath) => {
    if (record.eagleState === 'saved') return { localPath, status: 'succeeded' as const };
    if (stored?.status === 'unknown') {
      const error = cleanLegacyError(stored.error ?? '');
      return error ? { localPath, status: 'unknown' as const, error } : { localPath, status: 'unknown' as const };
    }
    if (stored?.status === 'failed') return { localPath, status: 'unknown' as const, error: LEGACY_EAGLE_ERROR };
    return { localPath, status: 'not_requested' as const };
  });
}

function readFiles(value: unknown): EagleFile[] | null {
  if (!Array.isArray(value)) return null;
  return value.filter(isObject).map((f) => ({ localPath: text(f.localPath), ...readStep(f) }));
}

export function deliveryState(record: HistoryView): DeliveryRecord {
  if (isObject(record.delivery)) {
    const d = record.delivery;
    const eagleFiles = readFiles(d.eagleFiles) ?? legacyEagleFiles(record, readStep(d.eagle));
    return { cloud: readStep(d.cloud), download: readStep(d.download), folder: readStep(d.folder), eagle: aggregateEagleFiles(eagleFiles), eagleFiles };
  }
  const downloadError = text(record.downloadError);
  const download: DeliveryStep = downloadError
    ? { status: 'failed', error: downloadError }
    : localResultFiles(record).length > 0
      ? { status: 'succeeded' }
      : { status: 'not_requested' };
  const eagleFiles = legacyEagleFiles(record, null);
  return {
    cloud: { status: record.status === 'done' ? 'succeeded' : 'failed' },
    download,
    folder: { status: 'not_requested' },
    eagle: aggregateEagleFiles(eagleFiles),
    eagleFiles,
  };
}

export function historyBadge(record: HistoryView): string {
  if (record.status === 'failed') return '生成失败';
  const d = deliveryState(record);
  if (d.download.status === 'failed') return '结果下载失败';
  if (d.folder.status === 'failed' || d.eagleFiles.some((f) => f.status === 'failed')) {
    return d.eagleFiles.some((f) => f.status === 'succeeded') ? 'Eagle 部分失败' : '交付失败';
  }
  if (d.folder.status === 'unknown' || d.eagle.status === 'unknown') return '交付结果未知';
  return '已完成';
}

export function awaitsDelivery(record: HistoryView): boolean {
  const d = deliveryState(record);
  return [d.download, d.folder, d.eagle].some((s) => s.status === 'failed' || s.status === 'unknown');
}

export type HistoryChip = 'all' | 'pending' | 'failed';
export interface HistoryFilters {
  projectId: string;
  mediaType: 'all' | 'image' | 'video';
  timeRange: 'all' | '7d' | '30d';
  selectedOnly: boolean;
}
export const DEFAULT_FILTERS: HistoryFilters = { projectId: '', mediaType: 'all', timeRange: 'all', selectedOnly: false };

const DAY_MS = 86_400_000;

export function filterHistory<T extends HistoryView>(records: readonly T[], query: string, chip: HistoryChip, filters: HistoryFilters, now: number): T[] {
  const q = query.trim().toLowerCase();
  const range = filters.timeRange === '7d' ? 7 * DAY_MS : filters.timeRange === '30d' ? 30 * DAY_MS : null;
  return records.filter((r) => {
    if (filters.projectId && r.projectId !== filters.projectId) return false;
    if (filters.mediaType !== 'all' && recordMediaType(r) !== filters.mediaType) return false;
    if (filters.selectedOnly && r.excellent !== true) return false;
    if (range !== null) {
      const time = Date.parse(text(r.createdAt));
      if (!Number.isFinite(time) || time > now || time < now - range) return false;
    }
    if (q && ![r.prompt, r.brief, r.standardName].some((f) => text(f).toLowerCase().includes(q))) return false;
    if (chip === 'failed') return r.status === 'failed';
    if (chip === 'pending') return awaitsDelivery(r);
    return true;
  });
}

/** The cards shown after a scroll: 12 more once within 400 px of the end. */
export function nextShownCount(shown: number, total: number, distanceToEnd: number): number {
  return distanceToEnd <= LOAD_MORE_DISTANCE_PX && shown < total ? Math.min(total, shown + PAGE_SIZE) : shown;
}

export function relativeTime(createdAt: unknown, now: number): string {
  const time = Date.parse(text(createdAt));
  if (!Number.isFinite(time)) return '';
  const diff = Math.max(0, now - time);
  if (diff < 60_000) return '刚刚';
  if (diff < 3_600_000) return `${Math.floor(diff / 60_000)} 分钟前`;
  if (diff < DAY_MS) return `${Math.floor(diff / 3_600_000)} 小时前`;
  const days = Math.floor(diff / DAY_MS);
  return days === 1 ? '昨天' : `${days} 天前`;
}
