import type { CommandClient } from '../api/commandClient';
import { needsModelReselection } from '../api/legacyModels';
import { catalogFlagsToCapabilities, enabledModels, type CloudCapabilities, type CloudCatalog } from '../components/catalog';
import type { Clock, Preferences, TimerId } from '../lib/services';
import { messageOf } from '../platform/errors';
import type { EditorFlushRegistry } from '../lib/flush';
import type { NoticeKind, NotificationStore } from '../lib/notifications';
import type { PageId } from './pages';
import { NOTHING_TO_SAVE, type WorkspaceSaving } from './workspace/saving';
import type { WorkspaceStore } from './workspace/store';

export const BUILT_IN_GATEWAY = 'https://gateway.lumidra.com';
export const GEN_MODEL_KEY = 'lumidra.genModel';
export const GEN_DEFAULTS_KEY = 'lumidra.genDefaultsV2';
export const BALANCE_INTERVAL_MS = 30000;
export const SETTINGS_AUTOSAVE_MS = 700;
export const BALANCE_FAILURE_LIMIT = 3;

export type LoadState = 'loading' | 'ready' | 'error';
export type Busy = 'boot' | 'prompt' | 'save' | 'connect-eagle' | null;

export interface GenSettings {
  baseUrl: string;
  apiKey: string;
  model: string;
}

export interface EagleSettings {
  baseUrl: string;
  folderId: string;
  autoArchive: boolean;
}

export interface ConfigView {
  gen?: Partial<GenSettings> & { modelReselectionRequired?: boolean };
  eagle?: Partial<EagleSettings>;
  backendUrl?: string;
  outputDir?: string;
  cloudCapabilities?: CloudCapabilities | null;
  cloudCatalog?: CloudCatalog | null;
  migrationWarning?: string | null;
  credentialError?: string | null;
  [key: string]: unknown;
}

export interface EagleStatus {
  connected?: boolean;
  version?: string;
  message?: string;
  folderId?: string;
  folderName?: string;
}

export interface WorkspaceState {
  read: boolean;
  error: string | null;
  document: Record<string, unknown> | null;
  deletedProjectIds: string[];
  pendingDeletionIds: string[];
}

export interface ProjectListState {
  state: LoadState;
  listing: unknown;
  error: string | null;
}

export interface AppState {
  busy: Busy;
  page: PageId | 'canvas';
  config: ConfigView | null;
  gatewayAddress: string;
  gen: GenSettings;
  savedGen: GenSettings;
  eagle: EagleSettings;
  savedEagle: EagleSettings;
  capabilities: CloudCapabilities | null;
  capabilitiesState: LoadState;
  catalog: CloudCatalog | null;
  catalogState: LoadState;
  balance: number | null;
  balanceFailures: number;
  eagleStatus: EagleStatus | null;
  workspace: WorkspaceState;
  projects: ProjectListState;
}

export const DEFAULT_GEN: GenSettings = { baseUrl: '', apiKey: '', model: '' };
export const DEFAULT_EAGLE: EagleSettings = { baseUrl: 'http://localhost:41595', folderId: '', autoArchive: true };

/**
 * Results are archived automatically only into a connected Eagle folder: the
 * switch alone, on by default, would send every result of a user without
 * Eagle to a failed delivery.
 */
export const archivesToEagle = (state: Pick<AppState, 'eagle' | 'savedEagle'>) => state.eagle.autoArchive && state.savedEagle.folderId.trim() !== '';

export function initialAppState(): AppState {
  return {
    busy: 'boot',
    page: 'create',
    config: null,
    gatewayAddress: '',
    gen: { ...DEFAULT_GEN },
    savedGen: { ...DEFAULT_GEN },
    eagle: { ...DEFAULT_EAGLE },
    savedEagle: { ...DEFAULT_EAGLE },
    capabilities: null,
    capabilitiesState: 'loading',
    catalog: null,
    catalogState: 'loading',
    balance: null,
    balanceFailures: 0,
    eagleStatus: null,
    workspace: { read: false, error: null, document: null, deletedProjectIds: [], pendingDeletionIds: [] },
    projects: { state: 'loading', listing: null, error: null },
  };
}

export function settingsDirty(state: AppState): boolean {
  return JSON.stringify(state.gen) !== JSON.stringify(state.savedGen) || JSON.stringify(state.eagle) !== JSON.stringify(state.savedEagle);
}

/** The retention select differs from the saved policy (saved only by "立即保存"). */
export const retentionDirty = (view: { retentionPolicy: string; savedRetentionPolicy: string }) => view.retentionPolicy !== view.savedRetentionPolicy;

/** Dirty as the rail's mark, the save bar and an update's install see it: the two working copies or the retention policy. */
export function allSettingsDirty(state: AppState, retention: { retentionPolicy: string; savedRetentionPolicy: string }): boolean {
  return settingsDirty(state) || retentionDirty(retention);
}

export function balanceInError(state: AppState): boolean {
  return state.balanceFailures >= BALANCE_FAILURE_LIMIT;
}

/** The image model at start: see the boot rules; also applies the one-time default. */
export function chooseImageModel(config: ConfigView, catalog: CloudCatalog | null | undefined, prefs: Preferences): string {
  const models = enabledModels(catalog, 'image');
  const has = (id: string | null | undefined) => Boolean(id) && models.some((m) => m.id === id);
  let chosen = '';
  if (!needsModelReselection(config.gen)) {
    const stored = prefs.get(GEN_MODEL_KEY);
    if (has(stored)) chosen = stored!;
    else if (has(config.gen?.model)) chosen = config.gen!.model!;
    else chosen = models[0]?.id ?? '';
  }
  if (prefs.get(GEN_DEFAULTS_KEY) === null && models.length > 0) {
    chosen = models[0]!.id;
    prefs.set(GEN_MODEL_KEY, chosen);
    prefs.set(GEN_DEFAULTS_KEY, '1');
  }
  return chosen;
}

function text(value: unknown, fallback = ''): string {
  return typeof value === 'string' ? value : fallback;
}

function eagleFrom(view: ConfigView): EagleSettings {
  return {
    baseUrl: text(view.eagle?.baseUrl, DEFAULT_EAGLE.baseUrl),
    folderId: text(view.eagle?.folderId),
    autoArchive: typeof view.eagle?.autoArchive === 'boolean' ? view.eagle.autoArchive : DEFAULT_EAGLE.autoArchive,
  };
}

function stringList(value: unknown): string[] {
  return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
}

/** The save of one open project before the window closes; rejects with the failure. */
export type ExitSave = () => Promise<void>;

export interface AppControllerServices {
  client: CommandClient;
  notifications: NotificationStore;
  prefs: Preferences;
  clock: Clock;
  /** Editors' pending input, flushed before an update installs. */
  editors?: EditorFlushRegistry;
  workspaceSaving?: WorkspaceSaving;
  /** The held workspace document: reads through it, and its chain is the exit flush's workspace save. */
  workspace?: WorkspaceStore;
  // Window focus and page visibility: the caller wires them to `onFocus`.
}

/**
 * Everything the root keeps across page switches, with the start-up
 * sequence, the cloud refreshes and the settings autosave. Framework-free:
 * React subscribes to it.
 */
export class AppController {
  private state: AppState = initialAppState();
  private readonly listeners = new Set<() => void>();
  private balanceRunning = false;
  private capabilitiesRunning = false;
  private catalogRunning = false;
  private balanceTimer: TimerId | null = null;
  private autosaveTimer: TimerId | null = null;
  private changeNumber = 0;
  /** Autosaves run one after another, so each compares with what the one before wrote. */
  private autosaveChain: Promise<void> = Promise.resolve();
  private autosavesQueued = 0;
  /** The Eagle settings the last successful save wrote, when that was not the saved copy. */
  private eagleWritten: EagleSettings | null = null;
  private started = false;
  /** The root is on screen; behind the error screen no periodic refresh runs. */
  private attached = false;
  private disposed = false;
  private readonly exitSaves: { save: ExitSave }[] = [];

  constructor(private readonly services: AppControllerServices) {}

  getState = (): AppState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  private update(patch: Partial<AppState> | ((state: AppState) => Partial<AppState>)): void {
    if (this.disposed) return;
    const next = typeof patch === 'function' ? patch(this.state) : patch;
    this.state = { ...this.state, ...next };
    for (const listener of [...this.listeners]) listener();
  }

  notify(kind: NoticeKind, message: string): void {
    this.services.notifications.add({ kind, text: message });
  }

  setPage(page: PageId | 'canvas'): void {
    if (this.state.page !== page) this.update({ page });
  }

  /**
   * The three start-up loads at once. The boot screen goes when the
   * configuration and the project list have settled: the frame shows while a
   * long workspace is still being read (the pages wait for it). Resolves once
   * all three have settled.
   */
  start(): Promise<void> {
    this.attached = true;
    if (this.started) {
      this.startBalance();
      return Promise.resolve();
    }
    this.started = true;
    const [config, workspace, projects] = [this.loadConfiguration(), this.readWorkspace(), this.loadProjects()];
    const shell = Promise.allSettled([config, projects]).then(() => {
      if (this.state.busy === 'boot') this.update({ busy: null });
    });
    return Promise.allSettled([shell, workspace]).then(() => undefined);
  }

  /**
   * The root left the screen (the error screen replaced it): the periodic
   * balance read stops until `start` is called again. A pending settings
   * save still runs, so a change made just before is kept.
   */
  detach(): void {
    this.attached = false;
    if (this.balanceTimer !== null) this.services.clock.clearInterval(this.balanceTimer);
    this.balanceTimer = null;
  }

  dispose(): void {
    this.disposed = true;
    this.services.workspace?.dispose();
    if (this.balanceTimer !== null) this.services.clock.clearInterval(this.balanceTimer);
    if (this.autosaveTimer !== null) this.services.clock.clearTimeout(this.autosaveTimer);
    this.balanceTimer = null;
    this.autosaveTimer = null;
    this.listeners.clear();
  }

  async loadConfiguration(): Promise<void> {
    const { client, prefs } = this.services;
    try {
      const view = ((await client.getConfig()) ?? {}) as ConfigView;
      const catalog = view.cloudCatalog ?? null;
      const model = chooseImageModel(view, catalog, prefs);
      const gen: GenSettings = { baseUrl: text(view.gen?.baseUrl), apiKey: text(view.gen?.apiKey), model };
      const eagle = eagleFrom(view);
      this.update({
        config: view,
        gen,
        savedGen: { ...gen },
        eagle,
        savedEagle: { ...eagle },
        gatewayAddress: text(view.backendUrl) || BUILT_IN_GATEWAY,
        capabilities: view.cloudCapabilities ?? null,
        catalog,
        capabilitiesState: 'loading',
        catalogState: 'loading',
      });
      void this.refreshCapabilities();
      void this.refreshCatalog();
      this.startBalance();
      await this.loadEagleStatus(eagle);
      if (view.migrationWarning) {
        this.notify('error', `凭据迁移未完成：${view.migrationWarning}明文 API Key 仍保留在本地配置中，请检查系统凭据服务后重试。`);
      }
      if (view.credentialError) {
        this.notify('error', `凭据读取失败：${view.credentialError}。已保存的 Key 可能无法自动恢复，请检查系统密钥环是否可用。`);
      }
    } catch (error) {
      this.notify('error', `读取本地配置失败：${messageOf(error)}`);
    }
  }

  private async loadEagleStatus(eagle: EagleSettings): Promise<void> {
    const { client } = this.services;
    try {
      const status = (await client.eagleStatus()) as EagleStatus | null;
      if (status?.connected) {
        const connected = (await client.connectEagle(eagle.baseUrl, false)) as EagleStatus | null;
        const folderId = text(connected?.folderId);
        this.update((s) => ({
          eagle: { ...s.eagle, folderId },
          savedEagle: { ...s.savedEagle, folderId },
          eagleStatus: connected ?? null,
        }));
      } else {
        this.update({ eagleStatus: status ?? null });
      }
    } catch {
      this.update({ eagleStatus: null });
    }
  }

  async readWorkspace(): Promise<void> {
    const { client, workspace: store } = this.services;
    this.update((s) => ({ workspace: { ...s.workspace, error: null, read: false } }));
    if (store) {
      await store.read();
      const view = store.getState();
      this.update({
        workspace: {
          read: view.read,
          error: view.error,
          document: null,
          deletedProjectIds: [...view.deletedProjectIds],
          pendingDeletionIds: [...view.pendingDeletionIds],
        },
      });
      return;
    }
    try {
      const [deleted, pending] = await Promise.all([client.listDeletedLocalProjectIds(), client.listPendingLocalProjectDeletionIds()]);
      const document = (await client.getWorkspace()) as Record<string, unknown> | null;
      if (document?.workspaceReadOnly === true) {
        throw new Error(text(document.workspaceWarning) || '工作区未能安全读取，已停止自动保存。请恢复原文件后重新读取。');
      }
      const warning = text(document?.workspaceWarning);
      if (warning) this.notify('warning', warning);
      this.update({
        workspace: {
          read: true,
          error: null,
          document: document ?? {},
          deletedProjectIds: stringList(deleted),
          pendingDeletionIds: stringList(pending),
        },
      });
    } catch (error) {
      const message = messageOf(error);
      this.notify('error', `读取本地工作区失败：${message}`);
      this.update((s) => ({ workspace: { ...s.workspace, read: false, error: message } }));
    }
  }

  async loadProjects(): Promise<void> {
    this.update((s) => ({ projects: { ...s.projects, state: 'loading', error: null } }));
    try {
      const listing = await this.services.client.listLocalProjects();
      this.update({ projects: { state: 'ready', listing, error: null } });
    } catch (error) {
      this.update({ projects: { state: 'error', listing: null, error: messageOf(error) } });
    }
  }

  private startBalance(): void {
    if (this.balanceTimer !== null || !this.attached || !this.state.gatewayAddress) return;
    void this.refreshBalance();
    this.balanceTimer = this.services.clock.setInterval(() => void this.refreshBalance(), BALANCE_INTERVAL_MS);
  }

  async refreshBalance(): Promise<void> {
    if (this.balanceRunning || !this.attached || !this.state.gatewayAddress) return;
    this.balanceRunning = true;
    try {
      const reply = await this.services.client.getBalance();
      const value = Number(reply);
      if (!Number.isFinite(value)) throw new Error('余额无效');
      this.update({ balance: Math.round(value), balanceFailures: 0 });
    } catch {
      this.update((s) => ({ balanceFailures: Math.min(BALANCE_FAILURE_LIMIT, s.balanceFailures + 1) }));
    } finally {
      this.balanceRunning = false;
    }
  }

  async refreshCapabilities(): Promise<void> {
    if (this.capabilitiesRunning) return;
    this.capabilitiesRunning = true;
    this.update({ capabilitiesState: 'loading' });
    try {
      const capabilities = (await this.services.client.refreshCapabilities()) as CloudCapabilities;
      this.update({ capabilities, capabilitiesState: 'ready' });
    } catch {
      this.update({ capabilitiesState: 'error' });
    } finally {
      this.capabilitiesRunning = false;
    }
  }

  async refreshCatalog(): Promise<void> {
    if (this.catalogRunning) return;
    this.catalogRunning = true;
    this.update({ catalogState: 'loading' });
    try {
      this.adoptCatalog((await this.services.client.refreshCatalog()) as CloudCatalog);
    } catch {
      this.update({ catalogState: 'error' });
    } finally {
      this.catalogRunning = false;
    }
  }

  /** A catalogue refreshed elsewhere (a canvas submission): it and its capability flags become current. */
  adoptCatalog(catalog: CloudCatalog): void {
    this.update((s) => ({
      catalog,
      catalogState: 'ready',
      ...(catalog?.flags ? { capabilities: catalogFlagsToCapabilities(catalog.flags, s.capabilities), capabilitiesState: 'ready' as const } : {}),
    }));
  }

  /** An open project runner's save for the exit flush; returns the unregister function. */
  registerExitSave(save: ExitSave): () => void {
    const entry = { save };
    this.exitSaves.push(entry);
    return () => {
      const index = this.exitSaves.indexOf(entry);
      if (index >= 0) this.exitSaves.splice(index, 1);
    };
  }

  /**
   * Everything saved before the window closes or an update installs. The close
   * guard has flushed the editors itself; an update install asks for it here.
   */
  async flushAllBeforeExit(options: { flushEditors?: boolean } = {}): Promise<void> {
    if (!this.state.workspace.read) throw new Error('工作区尚未就绪');
    const workspace = this.services.workspaceSaving ?? this.services.workspace?.saving ?? NOTHING_TO_SAVE;
    if (options.flushEditors) await this.services.editors?.flush();
    for (const entry of [...this.exitSaves]) await entry.save();
    await workspace.force();
    await workspace.settled();
    if (workspace.pending()) throw new Error('工作区保存仍待重试');
    await workspace.saveLatest();
    await workspace.force();
    if (workspace.pending()) throw new Error('工作区仍有待保存内容');
  }

  /** Window focus or the page becoming visible. */
  onFocus(): void {
    if (!this.state.gatewayAddress) return;
    void this.refreshBalance();
    void this.refreshCapabilities();
    void this.refreshCatalog();
  }

  setGen(gen: GenSettings): void {
    this.update({ gen });
    this.saveSettingsSoon();
  }

  /** "自动连接" / "重新检查" on the settings page. */
  async connectEagle(): Promise<void> {
    if (this.state.busy) return;
    const { client } = this.services;
    this.update({ busy: 'connect-eagle' });
    try {
      const status = ((await client.connectEagle(this.state.eagle.baseUrl, true)) ?? {}) as EagleStatus;
      const eagle = { ...this.state.eagle, folderId: text(status.folderId), autoArchive: true };
      this.eagleWritten = { ...eagle };
      this.update({ eagle, savedEagle: { ...eagle }, eagleStatus: status });
      if (status.message) this.notify('success', status.message);
    } catch (error) {
      this.update({ eagleStatus: { connected: false, message: '请先打开 Eagle，然后重试' } });
      this.notify('error', `连接 Eagle 失败：${messageOf(error)}`);
    } finally {
      this.update({ busy: null });
    }
  }

  /**
   * "立即保存": the model, the Eagle settings, then the configuration read back
   * becomes both copies. `between` runs after the writes (the retention cleanup).
   */
  async saveSettings(between: () => Promise<void> = async () => undefined, options: { saveEagle?: boolean } = {}): Promise<boolean> {
    if (this.state.busy) return false;
    const { client, prefs } = this.services;
    this.update({ busy: 'save' });
    try {
      prefs.set(GEN_MODEL_KEY, this.state.gen.model);
      if (options.saveEagle !== false) {
        await client.saveEagle(this.state.eagle);
        this.eagleWritten = { ...this.state.eagle };
      }
      const view = ((await client.getConfig()) ?? {}) as ConfigView;
      const gen: GenSettings = { baseUrl: text(view.gen?.baseUrl), apiKey: text(view.gen?.apiKey), model: this.state.gen.model };
      const eagle = eagleFrom(view);
      this.update({ config: view, gatewayAddress: text(view.backendUrl) || BUILT_IN_GATEWAY, gen, savedGen: { ...gen }, eagle, savedEagle: { ...eagle } });
      await between();
      this.notify('success', '配置已安全保存到本机。');
      return true;
    } catch (error) {
      this.notify('error', `保存失败：${messageOf(error)}`);
      return false;
    } finally {
      this.update({ busy: null });
    }
  }

  /**
   * The settings page's output folder: stored by the shell at once (it checks
   * the folder), then the configuration is read back. False when refused.
   */
  async saveOutputDir(path: string): Promise<boolean> {
    const { client } = this.services;
    try {
      const stored = await client.saveOutputDir(path);
      const view = ((await client.getConfig()) ?? {}) as ConfigView;
      this.update({ config: view });
      this.notify('success', `输出文件夹已保存：${typeof stored === 'string' && stored ? stored : path}`);
      return true;
    } catch (error) {
      this.notify('error', `保存输出文件夹失败：${messageOf(error)}`);
      return false;
    }
  }

  setEagle(eagle: EagleSettings): void {
    this.update({ eagle });
    this.saveSettingsSoon();
  }

  private saveSettingsSoon(): void {
    if (!this.state.workspace.read) return;
    const dirty = settingsDirty(this.state);
    if (!dirty && this.autosavesQueued === 0) {
      // Changed back to the saved values before the delay ran out: the value
      // in between is never written.
      this.changeNumber += 1;
      if (this.autosaveTimer !== null) this.services.clock.clearTimeout(this.autosaveTimer);
      this.autosaveTimer = null;
      return;
    }
    // Not dirty but a save of the value in between has started: this change
    // is saved after it, so the file ends with the values on screen.
    this.changeNumber += 1;
    const change = this.changeNumber;
    const gen = { ...this.state.gen };
    const eagle = { ...this.state.eagle };
    if (this.autosaveTimer !== null) this.services.clock.clearTimeout(this.autosaveTimer);
    this.autosaveTimer = this.services.clock.setTimeout(() => {
      this.autosaveTimer = null;
      this.autosavesQueued += 1;
      this.autosaveChain = this.autosaveChain
        .then(() => this.runAutosave(change, gen, eagle))
        .finally(() => {
          this.autosavesQueued -= 1;
        });
    }, SETTINGS_AUTOSAVE_MS);
  }

  private async runAutosave(change: number, gen: GenSettings, eagle: EagleSettings): Promise<void> {
    const { client, prefs } = this.services;
    const latest = () => change === this.changeNumber;
    const pieces: string[] = [];
    try {
      prefs.set(GEN_MODEL_KEY, gen.model);
      if (latest()) this.update({ savedGen: { ...gen } });
    } catch (error) {
      pieces.push(`生图模型（${messageOf(error)}）`);
    }
    const written = this.eagleWritten ?? this.state.savedEagle;
    if (JSON.stringify(eagle) !== JSON.stringify(written)) {
      try {
        await client.saveEagle(eagle);
        this.eagleWritten = { ...eagle };
        if (latest()) this.update({ savedEagle: { ...eagle } });
      } catch (error) {
        pieces.push(`Eagle（${messageOf(error)}）`);
      }
    }
    if (latest()) {
      try {
        const view = ((await client.getConfig()) ?? {}) as ConfigView;
        this.update({ config: view, gatewayAddress: text(view.backendUrl) || BUILT_IN_GATEWAY });
      } catch (error) {
        this.notify('error', `刷新配置失败：${messageOf(error)}`);
      }
    }
    if (latest() && pieces.length > 0) this.notify('error', `以下配置未保存：${pieces.join('；')}`);
  }
}
