// @vitest-environment node
import { describe, expect, it, vi } from 'vitest';
import { AppUpdate, ERROR_TEXTS, progressPercent, updateButtonLabel, updateStatusText, type UpdatePorts, type UpdateState } from './updateMachine';

const at = (patch: Partial<UpdateState>): UpdateState => ({ phase: 'idle', info: { latestVersion: '1.8.0' }, error: null, progress: { downloaded: 0, total: 0 }, ...patch });

function ports(patch: Partial<UpdatePorts> = {}) {
  const notices: string[] = [];
  const p: UpdatePorts = {
    check: vi.fn(async () => ({ updateAvailable: true, latestVersion: '1.8.0', sizeBytes: 2097152 })),
    download: vi.fn(async () => '1.8.0'),
    install: vi.fn(async () => undefined),
    settingsDirty: () => false,
    tasksInFlight: () => 0,
    confirm: vi.fn(async () => true),
    flushAllBeforeExit: vi.fn(async () => undefined),
    notify: (_k, text) => void notices.push(text),
    clock: { setTimeout: (fn, ms) => setTimeout(fn, ms), clearTimeout: (id) => clearTimeout(id) },
    ...patch,
  };
  return { p, notices };
}

describe('the update flow', () => {
  it.each([
    [at({}), '检查更新'],
    [at({ phase: 'checking' }), '正在检查…'],
    [at({ phase: 'available' }), '正在下载…'],
    [at({ phase: 'verifying' }), '正在校验…'],
    [at({ phase: 'ready' }), '安装 v1.8.0'],
    [at({ phase: 'error', error: 'save' }), '安装 v1.8.0'],
    [at({ phase: 'error', error: 'download' }), '重新下载'],
    [at({ phase: 'error', error: 'verification' }), '重新检查'],
    [at({ phase: 'error', error: 'check' }), '重新检查'],
  ])('labels the button in %j as %s', (state, label) => {
    expect(updateButtonLabel(state)).toBe(label);
  });

  it.each([
    [0, 0, 0],
    [524288, 1048576, 50],
    [2000, 1000, 100],
  ])('shows %d of %d bytes as %d %%', (downloaded, total, percent) => {
    expect(progressPercent(downloaded, total)).toBe(percent);
  });

  it('reads the download progress in MiB with one decimal', () => {
    expect(updateStatusText(at({ phase: 'downloading', progress: { downloaded: 1572864, total: 3145728 } }), '1.7.1')).toBe('正在下载更新 50%（1.5/3.0 MB）');
    expect(updateStatusText(at({ phase: 'uptodate', info: {} }), '1.7.1')).toBe('已是最新版本（v1.7.1）。');
  });

  it('checks, downloads and installs after saving the working state', async () => {
    const { p } = ports();
    const update = new AppUpdate(p);
    await update.run();
    expect(update.getState().phase).toBe('installing');
    expect(p.flushAllBeforeExit).toHaveBeenCalledTimes(1);
    expect(p.install).toHaveBeenCalledTimes(1);
  });

  it('a download failing verification reports the verification text and offers a new check', async () => {
    const { p, notices } = ports({ download: vi.fn(async () => Promise.reject('verification: signature mismatch')) });
    const update = new AppUpdate(p);
    await update.run();
    expect(update.getState()).toMatchObject({ phase: 'error', error: 'verification' });
    expect(updateButtonLabel(update.getState())).toBe('重新检查');
    expect(notices).toEqual([ERROR_TEXTS.verification]);
  });

  it('with unsaved settings the install only says so, and nothing is flushed or installed', async () => {
    const { p, notices } = ports({ settingsDirty: () => true });
    const update = new AppUpdate(p);
    await update.run();
    expect(update.getState().phase).toBe('ready');
    expect(notices).toEqual(['请先保存设置，再安装更新。']);
    expect(p.confirm).not.toHaveBeenCalled();
    expect(p.install).not.toHaveBeenCalled();
  });

  it('a failed save before the install installs nothing; the next press installs again', async () => {
    const flush = vi.fn().mockRejectedValueOnce('磁盘已满').mockResolvedValue(undefined);
    const { p, notices } = ports({ flushAllBeforeExit: flush });
    const update = new AppUpdate(p);
    await update.run();
    expect(update.getState()).toMatchObject({ phase: 'error', error: 'save' });
    expect(p.install).not.toHaveBeenCalled();
    expect(notices).toEqual([ERROR_TEXTS.save]);
    await update.run();
    expect(p.check).toHaveBeenCalledTimes(1);
    expect(p.install).toHaveBeenCalledTimes(1);
  });

  it('progress events apply only while an action runs, and a second press does nothing', async () => {
    let finish: (v: string) => void = () => undefined;
    const { p } = ports({ download: vi.fn(() => new Promise<string>((r) => (finish = r))) });
    const update = new AppUpdate(p);
    update.onProgress({ downloaded: 5, total: 10 });
    expect(update.getState().progress).toEqual({ downloaded: 0, total: 0 });
    const first = update.run();
    await vi.waitFor(() => expect(update.getState().phase).toBe('downloading'));
    void update.run();
    update.onProgress({ downloaded: 10, total: 10, verifying: true });
    expect(update.getState().phase).toBe('verifying');
    finish('1.8.0');
    await first;
    expect(p.check).toHaveBeenCalledTimes(1);
  });
});
