// The update flow: check, download with progress, verify, then install only
// after the working state was saved. One action at a time.

import { messageOf } from '../../platform/errors';

export type UpdatePhase = 'idle' | 'checking' | 'uptodate' | 'available' | 'downloading' | 'verifying' | 'ready' | 'installing' | 'error';
export type UpdateErrorKind = 'check' | 'download' | 'verification' | 'install' | 'save';

export interface UpdateInfo {
  currentVersion?: string;
  latestVersion?: string;
  updateAvailable?: boolean;
  releaseNotes?: string[];
  publishedAt?: string;
  sizeBytes?: number;
}

export interface UpdateState {
  phase: UpdatePhase;
  info: UpdateInfo | null;
  error: UpdateErrorKind | null;
  progress: { downloaded: number; total: number };
}

export const FLUSH_LIMIT_MS = 5000;
export const FLUSH_TIMEOUT_MESSAGE = '规范保存超时';
export const DIRTY_MESSAGE = '请先保存设置，再安装更新。';

export const ERROR_TEXTS: Record<UpdateErrorKind, string> = {
  check: '无法连接更新服务，请检查网络后重试。',
  download: '下载中断，未安装。点击“重新下载”重试，已有设置和项目不受影响。',
  verification: '安装包校验未通过，已丢弃下载内容，未做任何安装。请稍后重试；若反复出现，请联系管理员。',
  install: '无法启动安装程序，请稍后重试。',
  save: '本机数据保存失败，已取消安装。请处理保存问题后重试。',
};

export interface UpdatePorts {
  check(): Promise<unknown>;
  download(): Promise<unknown>;
  install(): Promise<unknown>;
  settingsDirty(): boolean;
  /** Distinct generation tasks still in flight. */
  tasksInFlight(): number;
  confirm(text: string): Promise<boolean>;
  /** Saves the working state before the application closes. */
  flushAllBeforeExit(): Promise<void>;
  notify(kind: 'info' | 'error', text: string): void;
  clock: { setTimeout(fn: () => void, ms: number): unknown; clearTimeout(id: never): void };
}

const isVerification = (error: unknown) => messageOf(error).includes('verification:');

class UpdateFailure {
  constructor(readonly kind: UpdateErrorKind) {}
}

export function progressPercent(downloaded: number, total: number): number {
  return Math.min(100, Math.floor((downloaded / Math.max(1, total)) * 100));
}

const mib = (bytes: number) => (bytes / 1048576).toFixed(1);

export function updateButtonLabel(state: UpdateState): string {
  const version = state.info?.latestVersion ?? '';
  switch (state.phase) {
    case 'checking':
      return '正在检查…';
    case 'available':
    case 'downloading':
      return '正在下载…';
    case 'verifying':
      return '正在校验…';
    case 'installing':
      return '正在安装…';
    case 'ready':
      return `安装 v${version}`;
    case 'error':
      if (state.error === 'install' || state.error === 'save') return `安装 v${version}`;
      return state.error === 'download' ? '重新下载' : '重新检查';
    default:
      return '检查更新';
  }
}

export const updateButtonDisabled = (state: UpdateState) =>
  ['checking', 'available', 'downloading', 'verifying', 'installing'].includes(state.phase);

export function updateStatusText(state: UpdateState, current: string): string {
  const latest = state.info?.latestVersion ?? '';
  switch (state.phase) {
    case 'checking':
      return '正在检查更新…';
    case 'uptodate':
      return `已是最新版本（v${state.info?.currentVersion || current}）。`;
    case 'available':
      return `发现新版本 v${latest}，正在下载…`;
    case 'downloading': {
      const { downloaded, total } = state.progress;
      return `正在下载更新 ${progressPercent(downloaded, total)}%（${mib(downloaded)}/${mib(total)} MB）`;
    }
    case 'verifying':
      return '正在校验安装包…';
    case 'ready':
      return `v${latest} 已下载完成，尚未安装。`;
    case 'installing':
      return `正在关闭 Lumidra 并安装 v${latest}，完成后将自动重新打开。`;
    case 'error':
      return state.error ? ERROR_TEXTS[state.error] : '';
    default:
      return '';
  }
}

export function installConfirmText(version: string, tasks: number): string {
  let text = `v${version} 已下载并校验完成。\n安装时 Lumidra 会关闭，安装完成后自动重新打开。项目和历史保存在本机，不会被更新清除。`;
  if (tasks > 0) text += `\n\n当前有 ${tasks} 个生成任务仍在进行。云端任务不会取消，但本机可能无法在关闭期间保存结果。建议等待完成后再更新。`;
  return text;
}

export class AppUpdate {
  private state: UpdateState = { phase: 'idle', info: null, error: null, progress: { downloaded: 0, total: 0 } };
  private running = false;
  private readonly listeners = new Set<() => void>();

  constructor(private readonly ports: UpdatePorts) {}

  getState = (): UpdateState => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private set(patch: Partial<UpdateState>): void {
    this.state = { ...this.state, ...patch };
    for (const l of [...this.listeners]) l();
  }

  /** An "app-update-progress" event; applied only while an action runs. */
  onProgress(payload: unknown): void {
    if (!this.running || typeof payload !== 'object' || payload === null) return;
    const p = payload as { downloaded?: unknown; total?: unknown; verifying?: unknown };
    const progress = { downloaded: Number(p.downloaded) || 0, total: Number(p.total) || 0 };
    this.set(p.verifying ? { progress, phase: 'verifying' } : { progress });
  }

  async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    try {
      const { phase, error } = this.state;
      if (phase === 'ready' || (phase === 'error' && (error === 'install' || error === 'save'))) await this.install();
      else await this.checkAndDownload();
    } catch (failure) {
      const kind = failure instanceof UpdateFailure ? failure.kind : 'install';
      this.set({ phase: 'error', error: kind });
      this.ports.notify('error', ERROR_TEXTS[kind]);
    } finally {
      this.running = false;
    }
  }

  private async checkAndDownload(): Promise<void> {
    this.set({ error: null, phase: 'checking' });
    let info: UpdateInfo;
    try {
      info = ((await this.ports.check()) ?? {}) as UpdateInfo;
    } catch {
      throw new UpdateFailure('check');
    }
    if (!info.updateAvailable) {
      this.set({ phase: 'uptodate', info });
      return;
    }
    this.set({ phase: 'available', info, progress: { downloaded: 0, total: Number(info.sizeBytes) || 0 } });
    this.set({ phase: 'downloading' });
    let version: unknown;
    try {
      version = await this.ports.download();
    } catch (error) {
      throw new UpdateFailure(isVerification(error) ? 'verification' : 'download');
    }
    this.set({ info: { ...info, latestVersion: typeof version === 'string' && version ? version : info.latestVersion }, phase: 'ready' });
    await this.install();
  }

  private async install(): Promise<void> {
    if (this.ports.settingsDirty()) {
      this.set({ phase: 'ready' });
      this.ports.notify('info', DIRTY_MESSAGE);
      return;
    }
    const version = this.state.info?.latestVersion ?? '';
    if (!(await this.ports.confirm(installConfirmText(version, this.ports.tasksInFlight())))) {
      this.set({ phase: 'ready' });
      return;
    }
    if (this.ports.settingsDirty()) {
      this.set({ phase: 'ready' });
      this.ports.notify('info', DIRTY_MESSAGE);
      return;
    }
    try {
      await this.flushWithLimit();
    } catch {
      throw new UpdateFailure('save');
    }
    this.set({ phase: 'installing' });
    try {
      await this.ports.install();
    } catch (error) {
      throw new UpdateFailure(isVerification(error) ? 'verification' : 'install');
    }
  }

  private flushWithLimit(): Promise<void> {
    return new Promise<void>((resolve, reject) => {
      const timer = this.ports.clock.setTimeout(() => reject(new Error(FLUSH_TIMEOUT_MESSAGE)), FLUSH_LIMIT_MS);
      this.ports.flushAllBeforeExit().then(
        () => {
          this.ports.clock.clearTimeout(timer as never);
          resolve();
        },
        (error) => {
          this.ports.clock.clearTimeout(timer as never);
          reject(error);
        },
      );
    });
  }
}
