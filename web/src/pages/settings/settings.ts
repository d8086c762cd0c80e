// The settings page's rules without the screen.

import { retentionKeeps, type RetentionPolicy } from '../../app/workspace/retention';

/** The shell answers these once their subsystems land; until then their rows say so. */
export const EAGLE_COMMANDS = true;
export const UPDATE_COMMANDS = true;
export const UNAVAILABLE_TEXT = '此版本暂不支持该功能。';

export const RETENTION_OPTIONS: { value: RetentionPolicy; label: string }[] = [
  { value: 'off', label: '关闭' },
  { value: '1day', label: '1 天' },
  { value: '1week', label: '1 周' },
  { value: '1month', label: '1 个月' },
];

/** The ids of the records the policy would remove now. */
export function expiringRecordIds(policy: RetentionPolicy, history: readonly { id: string; excellent?: unknown; createdAt?: unknown }[], now: number): Set<string> {
  return new Set(history.filter((r) => !retentionKeeps(policy, r, now)).map((r) => r.id));
}

export const cleanupConfirmText = (n: number) =>
  `保存后将清理 ${n} 条过期历史记录。精选作品保留，本地文件不删除；可恢复最近一次清理。是否保存并清理？`;

export const lastCleanupText = (count: number | null, at: number) => (at === 0 || count === null ? '尚未执行过清理' : `最近清理 ${count} 条历史记录`);

export interface EagleView {
  connected?: boolean;
  folderId?: string;
  folderName?: string;
}

export const eagleLinked = (status: EagleView | null) => Boolean(status?.connected && status.folderId);
export const eagleSubtitle = (status: EagleView | null) =>
  eagleLinked(status) ? `已连接到 ${status!.folderName || 'Lumidra'}` : '生成结果可自动回存到 Eagle 素材库';
