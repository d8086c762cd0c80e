// @vitest-environment node
import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createCommandClient } from '../api/commandClient';
import { memoryPreferences, systemClock } from '../lib/services';
import { createFakeHost, deferred, flush } from '../testing/fakeHost';
import { AppController, archivesToEagle, balanceInError, chooseImageModel, settingsDirty, type AppControllerServices } from './controller';
import { createNotificationStore } from '../lib/notifications';

const sha256 = async (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');

const catalog = {
  models: [
    { id: 'video-1', status: 'enabled', mediaType: 'video' },
    { id: 'img-a', status: 'enabled' },
    { id: 'img-b', status: 'enabled', mediaType: 'image' },
    { id: 'img-off', status: 'disabled' },
  ],
  flags: { brainPrompt: true, imageGenerate: true },
};

function setup(
  handlers: Parameters<typeof createFakeHost>[0],
  prefs = memoryPreferences({ 'lumidra.genDefaultsV2': '1' }),
  extra: Pick<AppControllerServices, 'editors' | 'workspaceSaving'> = {},
) {
  const host = createFakeHost(handlers);
  const { client } = createCommandClient({
    invoke: host.platform.invoke,
    createChannel: host.platform.createChannel,
    toAssetUrl: host.platform.toAssetUrl,
    toMediaUrl: host.platform.toMediaUrl,
    clock: systemClock,
    sha256,
    measure: null,
  });
  const notifications = createNotificationStore(systemClock);
  const controller = new AppController({ client, notifications, prefs, clock: systemClock, ...extra });
  const notices = () => notifications.list().map((n) => `${n.kind}:${n.text}`);
  return { host, controller, notifications, notices, prefs };
}

const healthy = () => ({
  get_app_config: () => ({
    gen: { baseUrl: '', apiKey: '', model: 'img-b' },
    eagle: { baseUrl: 'http://localhost:41595', folderId: '', autoArchive: true },
    backendUrl: '',
    cloudCatalog: catalog,
    cloudCapabilities: { model3d: true },
  }),
  refresh_capabilities: () => ({ model3d: true, brainPrompt: true }),
  refresh_catalog: () => catalog,
  get_balance: () => 12345.4,
  get_eagle_status: () => ({ connected: false, message: '未连接' }),
  list_deleted_local_project_ids: () => ['gone'],
  list_pending_local_project_deletion_ids: () => [],
  get_workspace_data: () => ({ schemaVersion: 2, history: [] }),
  list_local_projects: () => ({ projects: [] }),
});

describe('start-up', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('starts the three loads at once and leaves boot once the configuration and the projects have settled, before the workspace is read', async () => {
    const config = deferred<unknown>();
    const projects = deferred<unknown>();
    const workspace = deferred<unknown>();
    const { host, controller } = setup({ ...healthy(), get_app_config: () => config.promise, list_local_projects: () => projects.promise, get_workspace_data: () => workspace.promise });
    const done = controller.start();
    await flush();
    expect(host.names().slice(0, 4)).toEqual(['get_app_config', 'list_deleted_local_project_ids', 'list_pending_local_project_deletion_ids', 'list_local_projects']);
    expect(controller.getState().busy).toBe('boot');
    config.resolve(healthy().get_app_config());
    await flush(20);
    expect(controller.getState().busy).toBe('boot');
    projects.reject('读取项目列表任务失败：磁盘错误');
    await flush(20);
    expect(controller.getState().busy).toBeNull();
    expect(controller.getState().workspace.read).toBe(false);
    workspace.resolve(healthy().get_workspace_data());
    await done;
    const state = controller.getState();
    expect(state.busy).toBeNull();
    expect(state.projects).toEqual({ state: 'error', listing: null, error: '读取项目列表任务失败：磁盘错误' });
    expect(state.workspace.read).toBe(true);
    expect(state.workspace.deletedProjectIds).toEqual(['gone']);
  });

  it('reads the configuration, then refreshes the cloud without waiting, then asks Eagle', async () => {
    const { host, controller } = setup(healthy());
    await controller.start();
    await flush(20);
    const names = host.names();
    const at = (n: string) => names.indexOf(n);
    expect(at('get_app_config')).toBeLessThan(at('refresh_capabilities'));
    expect(at('refresh_capabilities')).toBeLessThan(at('refresh_catalog'));
    expect(at('refresh_catalog')).toBeLessThan(at('get_eagle_status'));
    expect(names).not.toContain('connect_eagle');
    const state = controller.getState();
    expect(state.gen.model).toBe('img-b');
    expect(state.gatewayAddress).not.toBe('');
    expect(state.catalogState).toBe('ready');
    expect(state.capabilities).toMatchObject({ model3d: true, brainPrompt: true, imageGenerate: true });
    expect(state.eagleStatus).toEqual({ connected: false, message: '未连接' });
    expect(state.balance).toBe(12345);
    expect(settingsDirty(state)).toBe(false);
  });

  it('boot continues with defaults when every load fails, with one notice each', async () => {
    const fail = (m: string) => () => Promise.reject(m);
    const { controller, notices } = setup({
      get_app_config: fail('config.json 损坏、过大或没有可用备份；已停止写入以保护现有数据。'),
      list_deleted_local_project_ids: fail('读取项目删除记录失败：x'),
      list_pending_local_project_deletion_ids: () => [],
      get_workspace_data: () => ({}),
      list_local_projects: fail('y'),
    });
    await controller.start();
    expect(controller.getState().busy).toBeNull();
    expect(controller.getState().gen).toEqual({ baseUrl: '', apiKey: '', model: '' });
    expect(controller.getState().eagle).toEqual({ baseUrl: 'http://localhost:41595', folderId: '', autoArchive: true });
    expect(notices()).toEqual([
      'error:读取本地配置失败：config.json 损坏、过大或没有可用备份；已停止写入以保护现有数据。',
      'error:读取本地工作区失败：读取项目删除记录失败：x',
    ]);
    expect(controller.getState().workspace).toMatchObject({ read: false, error: '读取项目删除记录失败：x' });
  });

  it('a read-only workspace is a read failure with its warning', async () => {
    const { controller, notices } = setup({
      ...healthy(),
      get_workspace_data: () => ({ workspaceReadOnly: true, workspaceWarning: '' }),
    });
    await controller.start();
    expect(controller.getState().workspace.read).toBe(false);
    expect(notices()).toContain('error:读取本地工作区失败：工作区未能安全读取，已停止自动保存。请恢复原文件后重新读取。');
  });

  it('a connected Eagle is connected without switching on automatic archiving', async () => {
    const { host, controller } = setup({
      ...healthy(),
      get_eagle_status: () => ({ connected: true }),
      connect_eagle: () => ({ connected: true, folderId: 'F1', folderName: 'Lumidra' }),
    });
    await controller.start();
    await flush(20);
    expect(host.calls.find((c) => c.command === 'connect_eagle')?.args).toEqual({ baseUrl: 'http://localhost:41595', enableAutoArchive: false });
    expect(controller.getState().eagle.folderId).toBe('F1');
    expect(controller.getState().savedEagle.folderId).toBe('F1');
  });

  it('shows credential problems from the view', async () => {
    const { controller, notices } = setup({
      ...healthy(),
      get_app_config: () => ({ migrationWarning: 'brain 未迁移；', credentialError: '密钥环已锁定' }),
    });
    await controller.start();
    expect(notices()).toEqual([
      'error:凭据迁移未完成：brain 未迁移；明文 API Key 仍保留在本地配置中，请检查系统凭据服务后重试。',
      'error:凭据读取失败：密钥环已锁定。已保存的 Key 可能无法自动恢复，请检查系统密钥环是否可用。',
    ]);
  });
});

describe('image model at start', () => {
  it.each([
    ['reselection required gives none', { gen: { model: '', modelReselectionRequired: true } }, { 'lumidra.genDefaultsV2': '1', 'lumidra.genModel': 'img-a' }, ''],
    ['the stored model when the catalogue has it', { gen: { model: 'img-a' } }, { 'lumidra.genDefaultsV2': '1', 'lumidra.genModel': 'img-b' }, 'img-b'],
    ['the configured model next', { gen: { model: 'img-b' } }, { 'lumidra.genDefaultsV2': '1', 'lumidra.genModel': 'video-1' }, 'img-b'],
    ['else the first catalogue model', { gen: { model: 'img-off' } }, { 'lumidra.genDefaultsV2': '1' }, 'img-a'],
    ['the one-time default picks the first model and is stored', { gen: { model: 'img-b' } }, {}, 'img-a'],
  ])('%s', (_name, config, stored, expected) => {
    const prefs = memoryPreferences(stored);
    expect(chooseImageModel(config, catalog, prefs)).toBe(expected);
    expect(prefs.get('lumidra.genDefaultsV2')).toBe('1');
  });

  it('the one-time default is skipped while the catalogue is empty', () => {
    const prefs = memoryPreferences();
    expect(chooseImageModel({ gen: { model: 'x' } }, { models: [] }, prefs)).toBe('');
    expect(prefs.get('lumidra.genDefaultsV2')).toBeNull();
  });
});

describe('balance', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('three failed reads in a row show it unavailable; the next success hides it', async () => {
    let answer: () => unknown = () => Promise.reject('拉取服务端余额返回 HTTP 503');
    const { controller } = setup({ ...healthy(), get_balance: () => answer() });
    await controller.start();
    await flush(20);
    expect(controller.getState().balanceFailures).toBe(1);
    await controller.refreshBalance();
    expect(balanceInError(controller.getState())).toBe(false);
    await controller.refreshBalance();
    expect(balanceInError(controller.getState())).toBe(true);
    await controller.refreshBalance();
    expect(controller.getState().balanceFailures).toBe(3);
    answer = () => 1500;
    await controller.refreshBalance();
    expect(balanceInError(controller.getState())).toBe(false);
    expect(controller.getState().balance).toBe(1500);
  });

  it('two failures and a success never show it unavailable', async () => {
    const replies = ['x', 'y', 10, 'z', 'w'];
    const { controller } = setup({ ...healthy(), get_balance: () => {
      const next = replies.shift();
      return typeof next === 'number' ? next : Promise.reject(next);
    } });
    await controller.start();
    for (let i = 0; i < 4; i++) {
      await controller.refreshBalance();
      expect(balanceInError(controller.getState())).toBe(false);
    }
  });

  it('runs every 30 s and at most once at a time', async () => {
    const pending = deferred<number>();
    let calls = 0;
    const { controller } = setup({ ...healthy(), get_balance: () => {
      calls += 1;
      return calls === 1 ? 7 : pending.promise;
    } });
    await controller.start();
    await flush(20);
    expect(calls).toBe(1);
    vi.advanceTimersByTime(30000);
    await flush();
    expect(calls).toBe(2);
    controller.onFocus();
    vi.advanceTimersByTime(30000);
    await flush();
    expect(calls).toBe(2);
    pending.resolve(8);
    await flush(10);
    expect(controller.getState().balance).toBe(8);
    controller.dispose();
  });
});

describe('settings autosave', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('changing the model twice within 700 ms saves once, with the second value', async () => {
    const { controller, host, prefs } = setup(healthy());
    await controller.start();
    await flush(20);
    const before = host.calls.length;
    controller.setGen({ ...controller.getState().gen, model: 'img-a' });
    vi.advanceTimersByTime(400);
    controller.setGen({ ...controller.getState().gen, model: 'img-b2' });
    vi.advanceTimersByTime(699);
    expect(prefs.get('lumidra.genModel')).not.toBe('img-b2');
    vi.advanceTimersByTime(1);
    await flush(20);
    expect(prefs.get('lumidra.genModel')).toBe('img-b2');
    expect(host.calls.slice(before).map((c) => c.command)).toEqual(['get_app_config']);
    expect(controller.getState().savedGen.model).toBe('img-b2');
  });

  it('a failed Eagle save keeps the settings dirty and says what was not saved', async () => {
    const { controller, notices } = setup({ ...healthy(), save_eagle_config: () => Promise.reject('配置写入锁不可用') });
    await controller.start();
    await flush(20);
    controller.setEagle({ ...controller.getState().eagle, autoArchive: false });
    vi.advanceTimersByTime(700);
    await flush(30);
    expect(notices()).toContain('error:以下配置未保存：Eagle（配置写入锁不可用）');
    expect(settingsDirty(controller.getState())).toBe(true);
  });
});

describe('settings changed back', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('changed and changed back within 700 ms: nothing is written and nothing is dirty', async () => {
    const { controller, host, prefs } = setup({ ...healthy(), save_eagle_config: () => null });
    await controller.start();
    await flush(20);
    const before = host.calls.length;
    const storedModel = prefs.get('lumidra.genModel');
    const { gen, eagle } = controller.getState();
    controller.setGen({ ...gen, model: 'img-a' });
    controller.setEagle({ ...eagle, folderId: 'F1' });
    vi.advanceTimersByTime(300);
    controller.setGen(gen);
    expect(settingsDirty(controller.getState())).toBe(true);
    controller.setEagle(eagle);
    expect(settingsDirty(controller.getState())).toBe(false);
    vi.advanceTimersByTime(2000);
    await flush(20);
    expect(host.calls.slice(before)).toEqual([]);
    expect(prefs.get('lumidra.genModel')).toBe(storedModel);
    expect(settingsDirty(controller.getState())).toBe(false);
  });

  it('changed back while the value in between is being written: the file ends with the values on screen', async () => {
    const first = deferred<null>();
    const written: unknown[] = [];
    const { controller } = setup({
      ...healthy(),
      save_eagle_config: (args) => {
        written.push((args as { config?: unknown }).config ?? args);
        return written.length === 1 ? first.promise : null;
      },
    });
    await controller.start();
    await flush(20);
    const { eagle } = controller.getState();
    controller.setEagle({ ...eagle, folderId: 'F1' });
    vi.advanceTimersByTime(700);
    await flush(5);
    expect(written).toHaveLength(1);
    controller.setEagle(eagle);
    vi.advanceTimersByTime(700);
    await flush(5);
    // The second save waits for the first instead of judging against an unfinished write.
    expect(written).toHaveLength(1);
    first.resolve(null);
    await flush(30);
    expect(written).toHaveLength(2);
    expect(JSON.stringify(written[1])).toContain('"folderId":""');
    expect(controller.getState().savedEagle).toEqual(eagle);
    expect(settingsDirty(controller.getState())).toBe(false);
  });
});

describe('behind the error screen', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('a detached root reads no balance, on the timer or on focus, until it is back', async () => {
    let reads = 0;
    const { controller } = setup({ ...healthy(), get_balance: () => ++reads });
    await controller.start();
    await flush(20);
    expect(reads).toBe(1);
    controller.detach();
    vi.advanceTimersByTime(90000);
    controller.onFocus();
    await flush(10);
    expect(reads).toBe(1);
    await controller.start();
    await flush(10);
    expect(reads).toBe(2);
    vi.advanceTimersByTime(30000);
    await flush(10);
    expect(reads).toBe(3);
    controller.dispose();
  });
});

describe('flushAllBeforeExit', () => {
  // A save chain that records what was asked of it; `pendingAfter` names the
  // steps after which a save is still marked pending.
  function saving(log: string[], pendingAfter: string[] = [], fail: Record<string, string | undefined> = {}) {
    let last = '';
    const step = (name: string) => async () => {
      log.push(name);
      last = name;
      if (fail[name]) throw new Error(fail[name]);
    };
    return {
      force: step('force'),
      saveLatest: step('saveLatest'),
      settled: step('settled'),
      pending: () => pendingAfter.includes(last),
    };
  }

  function editors(log: string[]) {
    return { register: () => () => undefined, flush: async () => void log.push('editors') };
  }

  it('refuses while the workspace has not been read, saving nothing', async () => {
    const log: string[] = [];
    const { controller } = setup({ ...healthy(), get_workspace_data: () => Promise.reject('损坏') }, undefined, {
      editors: editors(log),
      workspaceSaving: saving(log),
    });
    await expect(controller.flushAllBeforeExit({ flushEditors: true })).rejects.toThrow('工作区尚未就绪');
    await controller.start();
    await expect(controller.flushAllBeforeExit({ flushEditors: true })).rejects.toThrow('工作区尚未就绪');
    expect(log).toEqual([]);
    controller.dispose();
  });

  it.each([
    { name: 'close guard (editors flushed by the guard)', flushEditors: false },
    { name: 'update install', flushEditors: true },
  ])('saves in order: $name', async ({ flushEditors }) => {
    const log: string[] = [];
    const { controller } = setup(healthy(), undefined, { editors: editors(log), workspaceSaving: saving(log) });
    await controller.start();
    const gate = deferred<void>();
    controller.registerExitSave(async () => {
      log.push('project a');
      await gate.promise;
      log.push('project a saved');
    });
    const removed = controller.registerExitSave(async () => void log.push('closed project'));
    controller.registerExitSave(async () => void log.push('project b'));
    removed();
    const done = controller.flushAllBeforeExit({ flushEditors });
    await flush();
    gate.resolve();
    await done;
    expect(log).toEqual([
      ...(flushEditors ? ['editors'] : []),
      'project a',
      'project a saved',
      'project b',
      'force',
      'settled',
      'saveLatest',
      'force',
    ]);
    controller.dispose();
  });

  it.each([
    { name: 'a save still pending after the chain', pendingAfter: ['settled'], fail: {}, message: '工作区保存仍待重试', steps: 3 },
    { name: 'a save still pending at the end', pendingAfter: ['force'], fail: {}, message: '工作区仍有待保存内容', steps: 5 },
    { name: 'a failed forced save', pendingAfter: [], fail: { force: '磁盘已满' }, message: '磁盘已满', steps: 2 },
  ])('fails on $name', async ({ pendingAfter, fail, message, steps }) => {
    const log: string[] = [];
    const { controller } = setup(healthy(), undefined, { workspaceSaving: saving(log, pendingAfter, fail) });
    await controller.start();
    controller.registerExitSave(async () => void log.push('project'));
    await expect(controller.flushAllBeforeExit()).rejects.toThrow(message);
    expect(log).toHaveLength(steps);
    controller.dispose();
  });

  it('a failed project save stops the flush with its message before the workspace is forced', async () => {
    const log: string[] = [];
    const { controller } = setup(healthy(), undefined, { workspaceSaving: saving(log) });
    await controller.start();
    controller.registerExitSave(() => Promise.reject(new Error('项目保存失败')));
    await expect(controller.flushAllBeforeExit()).rejects.toThrow('项目保存失败');
    expect(log).toEqual([]);
    controller.dispose();
  });

  it('without a workspace save chain, a read workspace has nothing left to save', async () => {
    const { controller } = setup(healthy());
    await controller.start();
    await expect(controller.flushAllBeforeExit({ flushEditors: true })).resolves.toBeUndefined();
    controller.dispose();
  });
});

describe('automatic Eagle archiving', () => {
  const eagle = (autoArchive: boolean, folderId: string) => ({ baseUrl: 'http://localhost:41595', folderId, autoArchive });
  it.each([
    ['on, with a connected folder', true, 'F1', true],
    ['on, no folder ever connected', true, '', false],
    ['on, a blank folder id', true, '  ', false],
    ['off, with a connected folder', false, 'F1', false],
  ])('%s', (_name, on, folderId, expected) => {
    expect(archivesToEagle({ eagle: eagle(on, ''), savedEagle: eagle(on, folderId) })).toBe(expected);
  });
});
