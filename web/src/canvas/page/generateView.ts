// What a generate node shows: its status line with its tone, and which
// results its strip lists.

import { defaultImageSize, type CatalogModel } from '../../components/catalog';
import type { JsonObject } from '../../lib/values';
import { displayOrder, readResults, type LedgerResult } from '../ledger';

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const BUSY_LABELS: Record<string, string> = { queued: '排队中', running: '生成中', pending_confirmation: '待确认' };

export function generateStatus(data: JsonObject, taskStatus: string | undefined): string {
  if (Array.isArray(data.results)) return str(data.status) || 'idle';
  return taskStatus || str(data.status) || 'idle';
}

export function generateStatusLine(
  data: JsonObject,
  taskStatus: string | undefined,
  retry: { paused?: boolean } | undefined,
): { text: string; tone: 'pending' | 'error' | 'busy' | 'success'; busy: boolean } {
  const status = generateStatus(data, taskStatus);
  if (BUSY_LABELS[status]) return { text: BUSY_LABELS[status], tone: status === 'pending_confirmation' ? 'pending' : 'busy', busy: true };
  if (retry?.paused) return { text: '结果下载失败', tone: 'error', busy: false };
  if (retry) return { text: '下载重试中', tone: 'busy', busy: false };
  const error = str(data.errorText);
  if (error) return { text: error, tone: 'error', busy: false };
  if (status === 'failed') return { text: '生成失败', tone: 'error', busy: false };
  return { text: status === 'succeeded' ? '已完成' : '', tone: 'success', busy: false };
}

/** The strip's results: all when expanded or at most 6, else the first 5 with the selected one fifth. */
export function stripResults(data: JsonObject): { shown: LedgerResult[]; hidden: number; total: number } {
  const ordered = displayOrder(readResults(data));
  if (data.resultsExpanded === true || ordered.length <= 6) return { shown: ordered, hidden: 0, total: ordered.length };
  const shown = ordered.slice(0, 5);
  const selected = ordered.find((r) => r.id === data.selectedResultId);
  if (selected && !shown.includes(selected)) shown[4] = selected;
  return { shown, hidden: ordered.length - 5, total: ordered.length };
}


export const PARAMS_ADJUSTED = '新模型不支持原参数，已调整画幅或清晰度，请核对。';

/** The data patch of choosing an image model: aspect and resolution brought into its range. */
export function chooseImageModel(data: JsonObject, model: CatalogModel): { patch: JsonObject; adjusted: boolean } {
  const aspects = model.aspects ?? [];
  const sizes = model.imageSizes ?? [];
  const aspect = aspects.includes(str(data.aspect)) ? str(data.aspect) : (aspects[0] ?? '');
  const current = str(data.resolution);
  const resolution = sizes.length === 0 ? 'default' : (sizes.find((s) => s.toLowerCase() === current.toLowerCase()) ?? defaultImageSize(model));
  const adjusted = aspect !== str(data.aspect) || resolution.toLowerCase() !== current.toLowerCase();
  return { patch: { model: model.id, aspect, resolution }, adjusted };
}

export function parametersLabel(data: JsonObject): string {
  const resolution = str(data.resolution);
  const count = typeof data.count === 'number' ? data.count : 1;
  return `${str(data.aspect) || '比例'} · ${!resolution || resolution === 'default' ? '平台默认' : resolution} · ${count}张`;
}

const HELP_WRITE_LABELS: Record<string, string> = {
  idle: '待写词', queued: '排队中', running: '写词中', succeeded: '已写词', failed: '请求失败', unknown: '结果未知，需确认', stale: '输入已变化，结果过期', save_failed: '保存失败',
};

// the times are stored as milliseconds since the epoch; older nodes may hold ISO texts
const instant = (v: unknown) => (typeof v === 'number' ? v : Date.parse(str(v)));

/** The help-write status with its elapsed whole seconds (to now while running). */
export function helpWriteStatusText(data: JsonObject, now: number): string {
  const status = str(data.status) || 'idle';
  const label = HELP_WRITE_LABELS[status] ?? status;
  const started = instant(data.startedAt);
  const finished = instant(data.finishedAt);
  if (!Number.isFinite(started)) return label;
  const end = Number.isFinite(finished) ? finished : status === 'running' ? now : NaN;
  return Number.isFinite(end) ? `${label} · ${Math.max(0, Math.floor((end - started) / 1000))} 秒` : label;
}

export const HELP_WRITE_BUTTON_LABELS = { busy: '运行', confirm_unknown: '确认后重试', overwrite: '重新帮写', run: '运行' } as const;
