// The create page's state and actions, kept in the root so they outlive the
// page: references, prompt writing with its stale-reply check, and generation
// handed to the task tracker.
//
//   const create = new CreateController({ client, app, workspace, tracker, prefs, clock, notify, dialogs });
//   create.set({ brief: '…' });  await create.writePrompt();  await create.generate();

import type { AppController, AppState } from '../../app/controller';
import type { NoticeKind } from '../../lib/notifications';
import type { TaskTracker } from '../../app/tasks/tracker';
import type { EagleBatch, WorkspaceStore } from '../../app/workspace/store';
import { balanceCovers } from './balance';
import { enabledModels, findModel, imagePrice, type CatalogModel } from '../../components/catalog';
import type { Clock, Preferences } from '../../lib/services';
import { isObject, type JsonObject } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import type { Dialogs } from '../../platform/types';
import { normalizeStandard, type StandardRecord } from '../standards/records';
import {
  appendReferenceDescriptions,
  buildGeneration,
  composePromptWriting,
  decideReferenceSending,
  promptWritingRoute,
  standardWritingContent,
} from './request';

export const TARGET_LENGTH_KEY = 'lumidra.prompt-target-length';
export const TEMPERATURE_KEY = 'lumidra.prompt-temperature';
export const SPLIT_KEY = 'lumidra.splitRatio';
export const OUTPUT_DIR_KEY = 'lumidra.localOutputDir';
export const MODEL_KEY = 'lumidra.genModel';
export const STALE_REPLY = '输入已变化，结果过期；已保留当前内容，请重新帮写。';

export interface CreateCommands {
  importReferencePaths(paths: string[], source?: string): Promise<unknown>;
  pasteReferenceFromClipboard(): Promise<unknown>;
  consumeEagleInboxDetailed(): Promise<unknown>;
  describeReference(imageSource: string): Promise<unknown>;
  brainWrite(description: string, styleHint: string, targetLength: number, variation?: number): Promise<unknown>;
  multimodalWrite(description: string, styleHint: string, targetLength: number, referencePaths: string[], variation?: number): Promise<unknown>;
  refreshCatalog(): Promise<unknown>;
}

export interface CreateState {
  mode: 'assistant' | 'manual';
  brief: string;
  prompt: string;
  negative: string;
  sendReferences: boolean;
  standardId: string;
  aspect: string;
  resolution: string;
  count: number;
  targetLength: number;
  variation: number | undefined;
  splitRatio: number;
  outputDir: string;
  busy: 'prompt' | null;
  writeStartedAt: number;
  submitting: boolean;
  importing: boolean;
}

export interface CreateServices {
  client: CreateCommands;
  app: Pick<AppController, 'getState' | 'subscribe' | 'setGen' | 'refreshBalance' | 'setPage'>;
  workspace: Pick<WorkspaceStore, 'getState' | 'update' | 'removeReference' | 'handleEagleBatch'>;
  tracker: TaskTracker;
  prefs: Preferences;
  clock: Clock;
  notify(kind: NoticeKind, text: string): void;
  dialogs?: Dialogs;
}

const readLength = (value: string | null) => {
  const n = Number(value);
  return Number.isInteger(n) && n >= 100 && n <= 1000 && n % 100 === 0 ? n : 500;
};
const readVariation = (value: string | null) => {
  if (value === null) return undefined;
  const n = Number(value);
  return Number.isFinite(n) && n >= 0 && n <= 1 ? n : undefined;
};
const readSplit = (value: string | null) => {
  const n = Number(value);
  return value !== null && Number.isFinite(n) && n >= 0.3 && n <= 0.6 ? n : 0.42;
};

export class CreateController {
  private state: CreateState;
  private readonly listeners = new Set<() => void>();
  private writeSerial = 0;

  constructor(private readonly s: CreateServices) {
    this.state = {
      mode: 'assistant',
      brief: '',
      prompt: '',
      negative: '',
      sendReferences: true,
      standardId: '',
      aspect: '1:1',
      resolution: '2K',
      count: 1,
      targetLength: readLength(s.prefs.get(TARGET_LENGTH_KEY)),
      variation: readVariation(s.prefs.get(TEMPERATURE_KEY)),
      splitRatio: readSplit(s.prefs.get(SPLIT_KEY)),
      outputDir: s.prefs.get(OUTPUT_DIR_KEY) ?? '',
      busy: null,
      writeStartedAt: 0,
      submitting: false,
      importing: false,
    };
  }

  getState = (): CreateState => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  set(patch: Partial<CreateState>): void {
    this.state = { ...this.state, ...patch };
    if ('targetLength' in patch) this.s.prefs.set(TARGET_LENGTH_KEY, String(this.state.targetLength));
    if ('variation' in patch) {
      if (this.state.variation === undefined) this.s.prefs.remove(TEMPERATURE_KEY);
      else this.s.prefs.set(TEMPERATURE_KEY, String(this.state.variation));
    }
    if ('splitRatio' in patch) this.s.prefs.set(SPLIT_KEY, String(this.state.splitRatio));
    if ('outputDir' in patch) {
      if (this.state.outputDir) this.s.prefs.set(OUTPUT_DIR_KEY, this.state.outputDir);
      else this.s.prefs.remove(OUTPUT_DIR_KEY);
    }
    for (const l of [...this.listeners]) l();
  }

  // ---- inputs from the root ------------------------------------------------

  references(): JsonObject[] {
    return this.s.workspace.getState().held?.references ?? [];
  }

  standards(): StandardRecord[] {
    return (this.s.workspace.getState().held?.standards ?? []).map((s) => normalizeStandard(s));
  }

  selectedStandard(): StandardRecord | undefined {
    const s = this.standards().find((x) => x.id === this.state.standardId);
    return s && s.status !== 'archived' ? s : undefined;
  }

  models(app: AppState = this.s.app.getState()): CatalogModel[] {
    return enabledModels(app.catalog);
  }

  model(app: AppState = this.s.app.getState()): CatalogModel | undefined {
    return this.models(app).find((m) => m.id === app.gen.model);
  }

  setModel(id: string): void {
    const app = this.s.app.getState();
    this.s.app.setGen({ ...app.gen, model: id });
    this.s.prefs.set(MODEL_KEY, id);
    this.correctForModel();
  }

  /** Aspect and resolution follow the model's offers. */
  correctForModel(): void {
    const model = this.model();
    if (!model) return;
    const patch: Partial<CreateState> = {};
    const aspects = model.aspects ?? [];
    if (aspects.length > 0 && !aspects.includes(this.state.aspect)) patch.aspect = aspects[0]!;
    const sizes = model.imageSizes ?? [];
    if (sizes.length === 0) {
      if (this.state.resolution !== 'default') patch.resolution = 'default';
    } else if (!sizes.some((x) => x.toLowerCase() === this.state.resolution.toLowerCase())) {
      patch.resolution = sizes.includes('2K') ? '2K' : sizes[0]!;
    }
    if (Object.keys(patch).length > 0) this.set(patch);
  }

  // ---- references ----------------------------------------------------------

  private addReferences(list: unknown, notice: (n: number) => string, empty: string): void {
    const added = Array.isArray(list) ? list.filter(isObject) : [];
    if (added.length === 0) {
      this.s.notify('warning', empty);
      return;
    }
    this.s.workspace.update((h) => ({ references: [...added, ...h.references.filter((r) => !added.some((a) => a.id === r.id))] }));
    this.set({ sendReferences: true });
    this.s.notify('success', notice(added.length));
  }

  async importPaths(paths: string[], source: 'local' | 'drop'): Promise<void> {
    if (this.state.importing || paths.length === 0) return;
    this.set({ importing: true });
    try {
      const list = await this.s.client.importReferencePaths(paths, source);
      this.addReferences(list, (n) => `${n} 张参考素材已保存到本地工作区。`, '拖入的内容不是可导入的图片文件。');
    } catch (error) {
      this.s.notify('error', `导入失败：${messageOf(error)}`);
    } finally {
      this.set({ importing: false });
    }
  }

  async pickReferences(): Promise<void> {
    if (this.state.importing || !this.s.dialogs) return;
    let paths: string[] | null;
    try {
      paths = await this.s.dialogs.open({ multiple: true, filters: [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp'] }] });
    } catch (error) {
      this.s.notify('error', `无法打开图片选择器：${messageOf(error)}`);
      return;
    }
    if (paths && paths.length > 0) await this.importPaths(paths, 'local');
  }

  async paste(): Promise<void> {
    if (this.state.importing) return;
    this.set({ importing: true });
    try {
      const list = await this.s.client.pasteReferenceFromClipboard();
      this.addReferences(list, (n) => `${n} 张参考素材已从剪贴板保存到本地工作区。`, '剪贴板里没有可粘贴的图片（可复制图片文件或截图后重试）。');
    } catch (error) {
      this.s.notify('error', `粘贴失败：${messageOf(error)}`);
    } finally {
      this.set({ importing: false });
    }
  }

  /** The Eagle button: the inbox's next batch, taken in as the polled inbox takes it. */
  async importFromEagle(): Promise<void> {
    if (this.state.importing) return;
    this.set({ importing: true });
    try {
      const batch = (await this.s.client.consumeEagleInboxDetailed()) as EagleBatch | null;
      const assets = Array.isArray(batch?.assets) ? batch.assets : [];
      const warnings = Array.isArray(batch?.warnings) ? batch.warnings : [];
      if (!batch || (assets.length === 0 && warnings.length === 0)) {
        this.s.notify('info', 'Eagle 收件箱为空，请先在 Eagle 中选择图片并发送到 Lumidra。');
        return;
      }
      this.s.workspace.handleEagleBatch(batch);
      if (assets.length > 0) this.set({ sendReferences: true });
    } catch (error) {
      this.s.notify('error', `Eagle 导入失败：${messageOf(error)}`);
    } finally {
      this.set({ importing: false });
    }
  }

  removeReference(id: string): void {
    this.s.workspace.removeReference(id);
  }

  // ---- prompt writing ------------------------------------------------------

  private writingFingerprint(): string {
    const app = this.s.app.getState();
    return JSON.stringify([
      this.state.brief,
      this.references().map((r) => r.localPath),
      this.state.sendReferences,
      this.selectedStandard() ?? null,
      this.state.targetLength,
      this.state.variation ?? null,
      this.state.aspect,
      app.gen.model,
    ]);
  }

  /** The images prompt writing would see: references plus the selected standard's enabled images. */
  writingImageCount(): number {
    const paths = new Set(this.references().map((r) => String(r.localPath ?? '')));
    for (const i of standardWritingContent(this.selectedStandard()).images) paths.add(i.localPath);
    paths.delete('');
    return paths.size;
  }

  async writePrompt(): Promise<void> {
    const { notify } = this.s;
    const refs = this.references();
    if (this.state.busy === 'prompt' || this.state.submitting) return;
    if (!this.state.brief.trim() && refs.length === 0) {
      notify('warning', '请描述创作需求，或上传参考图。');
      return;
    }
    const app = this.s.app.getState();
    if (!app.capabilities) {
      if (app.capabilitiesState === 'loading') notify('info', '正在获取云端能力，请稍后重试。');
      else notify('error', '云端能力状态暂不可用，请检查网络后重试。');
      return;
    }
    const content = standardWritingContent(this.selectedStandard());
    const sending = decideReferenceSending(refs.length, this.state.sendReferences, this.model(app));
    const paths = refs.map((r) => String(r.localPath ?? ''));
    let composed;
    try {
      composed = composePromptWriting({
        brief: this.state.brief,
        generationPaths: sending.send ? paths : [],
        helpOnlyPaths: sending.send ? [] : paths,
        rules: content.rules,
        standardImages: content.images,
      });
    } catch (error) {
      notify('error', messageOf(error));
      return;
    }
    const route = promptWritingRoute(composed.images.length, app.capabilities);
    if (route === 'unavailable') {
      notify('error', refs.length > 0 ? '参考图提示词服务未由管理员启用，请联系管理员。' : '提示词服务未由管理员启用，请联系管理员。');
      return;
    }
    const serial = ++this.writeSerial;
    const fingerprint = this.writingFingerprint();
    const promptBefore = this.state.prompt;
    this.set({ busy: 'prompt', writeStartedAt: this.s.clock.now() });
    try {
      let reply: unknown;
      if (route === 'multimodal') {
        reply = await this.s.client.multimodalWrite(composed.description, composed.styleHint, this.state.targetLength, composed.referencePaths, this.state.variation);
      } else {
        const descriptions = await Promise.all(composed.referencePaths.map(async (p) => String((await this.s.client.describeReference(p)) ?? '')));
        const description = composed.images.length > 0 ? appendReferenceDescriptions(composed, descriptions) : composed.description;
        reply = await this.s.client.brainWrite(description, composed.styleHint, this.state.targetLength, this.state.variation);
      }
      if (serial !== this.writeSerial || fingerprint !== this.writingFingerprint() || promptBefore !== this.state.prompt) {
        notify('warning', STALE_REPLY);
        return;
      }
      const r = isObject(reply) ? reply : {};
      this.set({ prompt: String(r.prompt ?? ''), negative: String(r.negative ?? '') });
      const n = refs.length;
      notify(
        'success',
        route === 'multimodal'
          ? `${n} 张参考图已由视觉模型直接编写提示词，可以继续修改。`
          : n > 0
            ? `${n} 张参考图识别与提示词编写已完成，可以继续修改。`
            : '提示词已生成，可以继续修改。',
      );
    } catch (error) {
      notify('error', `提示词生成失败：${messageOf(error)}`);
    } finally {
      if (serial === this.writeSerial) this.set({ busy: null });
    }
  }

  // ---- generation ----------------------------------------------------------

  async generate(): Promise<void> {
    const { notify } = this.s;
    if (!this.state.prompt.trim()) {
      notify('warning', '请先描述希望生成的画面。');
      return;
    }
    if (this.state.submitting) return;
    this.set({ submitting: true });
    try {
      let catalog = this.s.app.getState().catalog;
      try {
        const fresh = await this.s.client.refreshCatalog();
        if (isObject(fresh)) catalog = fresh as typeof catalog;
      } catch {
        if (!catalog) {
          notify('error', '无法同步模型与价格，请稍后重试。');
          return;
        }
      }
      if (catalog?.maintenance?.enabled) {
        notify('warning', catalog.maintenance.message || '系统维护中，请稍后再试。');
        return;
      }
      const app = this.s.app.getState();
      const models = enabledModels(catalog);
      const model = models.find((m) => m.id === app.gen.model);
      if (!model) {
        const first = models[0];
        if (first) {
          this.setModel(first.id);
          notify('warning', '所选模型已下线，已自动切换到可用模型。');
        } else notify('error', '当前没有可生成的模型。');
        return;
      }
      const refs = this.references();
      const sending = decideReferenceSending(refs.length, this.state.sendReferences, findModel(catalog, model.id));
      if (sending.refused) {
        notify('error', '当前模型不支持参考图，请移除参考图、关闭发送选项或选择支持参考图的模型。');
        return;
      }
      const generation = buildGeneration({
        mode: this.state.mode,
        model: model.id,
        prompt: this.state.prompt,
        brief: this.state.brief,
        negative: this.state.negative,
        aspect: this.state.aspect,
        resolution: this.state.resolution,
        count: this.state.count,
        referencePaths: sending.send ? refs.map((r) => String(r.localPath ?? '')) : [],
        useReferenceImages: sending.send,
        standard: this.selectedStandard(),
      });
      if (!balanceCovers(app.balance, imagePrice(model, this.state.resolution), generation.count)) {
        notify('error', '云端图币不足，请联系管理员加图币后重试。');
        return;
      }
      await this.s.tracker.submitCreate({
        fingerprint: generation.fingerprint,
        count: generation.count,
        snapshot: generation.snapshot,
        request: generation.request,
      });
    } finally {
      this.set({ submitting: false });
    }
  }
}
