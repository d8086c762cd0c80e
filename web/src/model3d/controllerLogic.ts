// The 3D jobs of one canvas: catalogue, submission with a request id that is
// on disk before anything is sent, polling, saving the white model when a job
// succeeds, ending a pending job and importing a GLB. No React and no three.js:
// the engine arrives through a loader, the graph and the save through services.
//
// A node has at most one operation at a time (its token). After every await
// the node must still be there with the same request id, or the result is
// dropped: a deleted or regenerated node never receives a late answer.

import type { Invoke } from '../api/commandClient';
import { type CanvasEdge, type CanvasNode, normalizeNodeSize } from '../canvas/nodes';
import type { JsonObject } from '../lib/values';
import type { Clock, UuidSource } from '../lib/services';
import { type Model3dAction, type Model3dModel, pickDefaultModel3dModel } from './notices';
import { MODEL3D_MESSAGES, type Model3dAssetRecord, type Model3dJob } from './jobs';

// The records dialog's change reaches the open canvas through the root, which takes it from here.

export type CatalogStatus = 'loading' | 'ready' | 'error';

export interface Model3dCatalogue {
  items: Model3dModel[];
  pipelineVersions: number[];
  recipeSchemaVersions: number[];
  divuvModelId: string | null;
}

/** What the controller needs of the 3D engine chunk. */
export interface Model3dEngineParts {
  buildRecipeScene(recipe: unknown): unknown;
  exportModelGlb(scene: never): Promise<Uint8Array>;
  toBase64(bytes: Uint8Array): string;
  fromBase64(text: string): Uint8Array;
  loadModelGlb(bytes: Uint8Array): Promise<unknown>;
  disposeModel(scene: never): void;
}

export interface Model3dGraph {
  getNodes(): CanvasNode[];
  getEdges(): CanvasEdge[];
  setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]): void;
}

export interface Model3dControllerServices {
  invoke: Invoke;
  graph: Model3dGraph;
  /** Saves the project; rejects when it could not. */
  persist(): Promise<void>;
  loadEngine(): Promise<Model3dEngineParts>;
  /** The native open dialog for one GLB; null when cancelled. */
  pickGlb(): Promise<string | null>;
  uuid: UuidSource;
  clock: Clock;
  openRecords?(): void;
  jobChanged?(job: Model3dJob): void;
  /** Opens the 3D viewer on a node's white model (the viewer chunk). */
  openViewer?(nodeId: string): void;
}

export const model3dSubmitHttpMessages: Record<number, string> = {
  400: '建模请求无效，请检查输入资料',
  401: '网关拒绝了已保存的云端访问凭据，请在系统密钥环中更新后重试',
  403: '当前账号没有建模权限，请联系管理员',
  409: '账号还有3D任务进行中或待核对，请先处理原任务',
  413: '建模图片资料过大，请缩小图片后重试',
  422: '所选模型或建模资料无效，请刷新模型并检查图片',
  429: '建模提交过于频繁，请稍后重试',
  503: '建模服务暂不可用，请稍后重试或检查后台3D配置',
};

const errorText = (error: unknown) => (error instanceof Error ? error.message : String(error));

/** The first three-digit status after "HTTP", as a whole word. */
export function httpStatusIn(text: string): number | undefined {
  const match = /\bHTTP\s+(\d{3})\b/i.exec(text);
  return match ? Number(match[1]) : undefined;
}

/** A refused submission is definite; anything else leaves the job to be found by its request id. */
export function readSubmitFailure(error: unknown): JsonObject {
  const h = httpStatusIn(errorText(error));
  const refusal = h !== undefined ? model3dSubmitHttpMessages[h] : undefined;
  if (refusal) return { status: 'failed', requestId: '', errorText: `${refusal}（HTTP ${h}）。` };
  const code = h !== undefined && h >= 400 && h <= 599 ? `（HTTP ${h}）` : '';
  return { status: 'pending_confirmation', errorText: `提交未取得有效回执${code}，结果不明。请检查网络后点击“查询原任务”，勿重复生成。` };
}

export function buildAnalysisInputSignature(paths: string[], instructions: string, analysisModelId: string): string {
  return JSON.stringify({ paths, instructions: instructions.trim(), analysisModelId });
}

const isVideo = (node: CanvasNode) => node.data.mediaKind === 'video';

/** The local photos on the node's reference edges, in edge order, without repeats. */
export function model3dProductPhotos(nodeId: string, nodes: CanvasNode[], edges: CanvasEdge[]): string[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const photos: string[] = [];
  for (const edge of edges) {
    if (edge.target !== nodeId || (edge.data?.kind !== undefined && edge.data.kind !== 'reference')) continue;
    const source = byId.get(edge.source);
    if (!source || (source.type !== 'image' && source.type !== 'generate') || isVideo(source)) continue;
    const path = source.data.localPath;
    if (typeof path === 'string' && path !== '' && !photos.includes(path)) photos.push(path);
  }
  return photos;
}

interface Token {
  requestId: string;
}

export interface Model3dControllerState {
  models: Model3dModel[];
  catalogStatus: CatalogStatus;
  analysisSupported: boolean;
  divuvModelId: string | null;
  busyIds: ReadonlySet<string>;
  activityLabels: ReadonlyMap<string, string>;
  endConfirmNodeId: string | null;
  ending: boolean;
}

const OPEN = new Set(['queued', 'running', 'pending_confirmation']);

export class Model3dController {
  private state: Model3dControllerState = {
    models: [],
    catalogStatus: 'loading',
    analysisSupported: false,
    divuvModelId: null,
    busyIds: new Set(),
    activityLabels: new Map(),
    endConfirmNodeId: null,
    ending: false,
  };
  private catalogue: Model3dCatalogue | null = null;
  private catalogueRequest = 0;
  private readonly tokens = new Map<string, Token>();
  private readonly listeners = new Set<() => void>();
  private timer: ReturnType<Clock['setInterval']> | null = null;
  private mounted = false;
  private active = true;

  constructor(private readonly services: Model3dControllerServices) {}

  // ---- observation (React reads these through useSyncExternalStore) ----
  getState = (): Model3dControllerState => this.state;
  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };
  private update(change: Partial<Model3dControllerState>) {
    this.state = { ...this.state, ...change };
    for (const listener of [...this.listeners]) listener();
  }

  mount() {
    if (this.mounted) return;
    this.mounted = true;
    this.loadCatalogue().catch(() => undefined);
    this.pollOpenNodes();
    this.timer = this.services.clock.setInterval(() => this.pollOpenNodes(), 4000);
  }

  unmount() {
    this.mounted = false;
    this.tokens.clear();
    if (this.timer !== null) this.services.clock.clearInterval(this.timer);
    this.timer = null;
  }

  setActive(active: boolean) {
    this.active = active;
    if (!active && this.state.endConfirmNodeId) this.update({ endConfirmNodeId: null });
  }

  refreshModels = () => {
    this.loadCatalogue().catch(() => undefined);
  };

  // ---- the graph ----
  private node(id: string): CanvasNode | undefined {
    return this.services.graph.getNodes().find((n) => n.id === id && n.type === 'model3d');
  }
  private isCurrent(id: string, requestId: string): boolean {
    return this.mounted && this.node(id)?.data.requestId === requestId;
  }
  private patch(id: string, patch: JsonObject, requestId?: string, leaveSucceeded = false) {
    this.services.graph.setNodes((nodes) =>
      nodes.map((node) => {
        if (node.id !== id || node.type !== 'model3d') return node;
        if (requestId !== undefined) {
          if (node.data.requestId !== requestId) return node;
          const status = node.data.status;
          const finished = status === 'failed' || status === 'succeeded';
          if (finished && 'status' in patch && patch.status !== status && !(leaveSucceeded && status === 'succeeded')) return node;
        }
        const data: JsonObject = { ...node.data };
        for (const [key, value] of Object.entries(patch)) {
          if (value === undefined) delete data[key];
          else data[key] = value;
        }
        return normalizeNodeSize({ ...node, data });
      }),
    );
  }
  private setLabel(id: string, label: string | null, busy?: boolean) {
    const labels = new Map(this.state.activityLabels);
    if (label === null) labels.delete(id);
    else labels.set(id, label);
    const busyIds = new Set(this.state.busyIds);
    if (busy === true) busyIds.add(id);
    if (busy === false) busyIds.delete(id);
    this.update({ activityLabels: labels, busyIds });
  }
  private release(id: string, token: Token) {
    if (this.tokens.get(id) === token) this.tokens.delete(id);
    this.setLabel(id, null, false);
  }

  // ---- catalogue ----
  private async loadCatalogue(stillCurrent?: () => boolean): Promise<Model3dCatalogue> {
    const request = ++this.catalogueRequest;
    if (!stillCurrent) this.update({ catalogStatus: 'loading' });
    const applies = () => this.mounted && request === this.catalogueRequest && (!stillCurrent || stillCurrent());
    try {
      const raw = (await this.services.invoke('list_model3d_models')) as Partial<Model3dCatalogue>;
      const catalogue: Model3dCatalogue = {
        items: Array.isArray(raw?.items) ? raw.items : [],
        pipelineVersions: Array.isArray(raw?.pipelineVersions) ? raw.pipelineVersions : [],
        recipeSchemaVersions: Array.isArray(raw?.recipeSchemaVersions) ? raw.recipeSchemaVersions : [],
        divuvModelId: typeof raw?.divuvModelId === 'string' ? raw.divuvModelId : null,
      };
      if (applies()) {
        this.catalogue = catalogue;
        this.update({
          models: catalogue.items,
          analysisSupported: catalogue.pipelineVersions.includes(2),
          divuvModelId: catalogue.divuvModelId,
          catalogStatus: 'ready',
        });
      }
      return catalogue;
    } catch (error) {
      if (applies()) this.update({ catalogStatus: 'error' });
      throw error;
    }
  }

  // ---- actions ----
  run = async (id: string, action: Model3dAction): Promise<void> => {
    if (!this.mounted) return;
    if (!this.active && action !== 'generate' && action !== 'query') return;
    if (action === 'history') return this.services.openRecords?.();
    if (action === 'refresh') return this.refreshModels();
    if (action === 'view') return this.services.openViewer?.(id);
    if (action === 'query') return this.poll(id);
    const node = this.node(id);
    if (!node || this.tokens.has(id)) return;
    if (action === 'end') {
      if (node.data.status === 'pending_confirmation' && typeof node.data.jobId === 'string' && node.data.jobId) this.update({ endConfirmNodeId: id });
      return;
    }
    if (OPEN.has(node.data.status as string)) return;
    const token: Token = { requestId: this.services.uuid.v4() };
    this.tokens.set(id, token);
    this.patch(id, { requestId: token.requestId, status: 'idle', phase: 'idle' });
    this.setLabel(id, action === 'import' ? '导入白模…' : '准备图片…', true);
    try {
      if (action === 'import') await this.importInto(id, token);
      else await this.generate(id, token);
    } catch {
      if (this.isCurrent(id, token.requestId)) {
        this.patch(id, { errorText: action === 'import' ? MODEL3D_MESSAGES.importFailed : MODEL3D_MESSAGES.catalogueFailed }, token.requestId);
      }
    } finally {
      this.release(id, token);
    }
  };

  /** For the workflow runner: runs "generate" and settles when its submission step has finished. */
  generateForWorkflow = (id: string): Promise<void> => this.run(id, 'generate');

  private async importInto(id: string, token: Token) {
    const path = await this.services.pickGlb();
    if (path === null || !this.isCurrent(id, token.requestId)) return;
    const asset = (await this.services.invoke('import_model3d_asset', { path })) as Model3dAssetRecord;
    const engine = await this.services.loadEngine();
    const base64 = (await this.services.invoke('read_model3d_asset', { path: asset.localPath })) as string;
    const scene = await engine.loadModelGlb(engine.fromBase64(base64));
    engine.disposeModel(scene as never);
    if (!this.isCurrent(id, token.requestId)) return;
    this.patch(
      id,
      {
        asset,
        lastModelName: '',
        status: 'succeeded',
        camera: null,
        errorText: '',
        jobId: null,
        referencePaths: [],
        phase: 'complete',
        analysisJobId: undefined,
        analysisInputSignature: undefined,
        analysisModelName: undefined,
      },
      token.requestId,
      true,
    );
    await this.services.persist();
    if (this.isCurrent(id, token.requestId) && this.active) this.services.openViewer?.(id);
  }

  private async generate(id: string, token: Token) {
    const { requestId } = token;
    const catalogue = await this.loadCatalogue(() => this.isCurrent(id, requestId));
    if (!this.isCurrent(id, requestId)) return;
    const data = this.node(id)!.data;
    const modelId = typeof data.modelId === 'string' ? data.modelId : '';
    const model = modelId ? catalogue.items.find((m) => m.id === modelId) : pickDefaultModel3dModel(catalogue.items);
    const fail = (text: string) => this.patch(id, { errorText: text }, requestId);
    if (!model) return fail(modelId ? MODEL3D_MESSAGES.modelGone : MODEL3D_MESSAGES.noModel);
    const photos = model3dProductPhotos(id, this.services.graph.getNodes(), this.services.graph.getEdges());
    if (photos.length === 0 || photos.length > 6) return fail(MODEL3D_MESSAGES.photos);
    if (!catalogue.pipelineVersions.includes(2)) return fail(MODEL3D_MESSAGES.pipeline);
    const useDivuv = data.useDivuv === true;
    if (useDivuv && !catalogue.divuvModelId) return fail(MODEL3D_MESSAGES.divuv);
    const analysisModelId = useDivuv ? catalogue.divuvModelId! : model.id;
    const instructions = typeof data.instructions === 'string' ? data.instructions.trim() : '';
    const signature = buildAnalysisInputSignature(photos, instructions, analysisModelId);
    const reused = signature === data.analysisInputSignature && typeof data.analysisJobId === 'string' && data.analysisJobId ? data.analysisJobId : undefined;
    const schema = catalogue.recipeSchemaVersions.includes(2) ? 2 : 1;
    this.patch(
      id,
      {
        requestId,
        recipeSchemaVersion: schema,
        jobId: null,
        referencePaths: photos,
        status: 'queued',
        errorText: '',
        phase: 'queued',
        analysisInputSignature: signature,
        analysisJobId: reused,
        analysisModelName: catalogue.items.find((m) => m.id === analysisModelId)?.name,
      },
      requestId,
    );
    try {
      await this.services.persist();
    } catch {
      if (this.isCurrent(id, requestId)) {
        this.patch(id, { status: 'failed', phase: 'failed', requestId: '', errorText: MODEL3D_MESSAGES.saveBeforeSubmit }, requestId);
      }
      return;
    }
    if (!this.isCurrent(id, requestId)) return;
    this.setLabel(id, '提交任务…');
    let job: Model3dJob;
    try {
      job = (await this.services.invoke('submit_model3d_job', {
        requestId,
        instructions,
        referencePaths: photos,
        modelId: model.id,
        recipeSchemaVersion: schema,
        pipelineVersion: 2,
        useDivuv,
        analysisJobId: reused,
      })) as Model3dJob;
    } catch (error) {
      if (!this.isCurrent(id, requestId)) return;
      this.patch(id, readSubmitFailure(error), requestId);
      await this.services.persist().catch(() => undefined);
      return;
    }
    await this.applyJob(id, requestId, job);
  }

  private async applyJob(id: string, requestId: string, job: Model3dJob) {
    if (!this.isCurrent(id, requestId)) return;
    this.patch(
      id,
      {
        phase: job.phase,
        analysisModelName: job.analysisModelName,
        ...(job.analysisReady === true ? { analysisJobId: job.id } : {}),
      },
      requestId,
    );
    if (job.modelName) this.patch(id, { lastModelName: job.modelName }, requestId);
    if (job.status === 'succeeded' && job.recipe !== undefined) {
      this.setLabel(id, '保存白模…');
      try {
        const current = this.node(id)!.data.asset as Model3dAssetRecord | null;
        const asset = current?.context?.jobId === job.id ? current : await this.saveWhiteModel(id, job);
        if (!this.isCurrent(id, requestId)) return;
        this.patch(id, { asset, status: 'running', phase: 'saving', jobId: job.id, errorText: '', camera: null }, requestId);
        await this.services.persist();
        if (!this.isCurrent(id, requestId)) return;
        this.patch(id, { status: 'succeeded', phase: 'complete' }, requestId);
        await this.services.persist();
      } catch {
        if (!this.isCurrent(id, requestId)) return;
        this.patch(id, { jobId: job.id, status: 'running', phase: 'saving', errorText: MODEL3D_MESSAGES.resultSave }, requestId, true);
        await this.services.persist().catch(() => undefined);
      } finally {
        this.setLabel(id, null);
      }
      return;
    }
    this.patch(id, { jobId: job.id, status: job.status, errorText: job.errorText ?? '' }, requestId);
    try {
      await this.services.persist();
    } catch {
      if (this.isCurrent(id, requestId)) this.patch(id, { errorText: MODEL3D_MESSAGES.receiptUnsaved }, requestId);
    }
  }

  private async saveWhiteModel(id: string, job: Model3dJob): Promise<Model3dAssetRecord> {
    const engine = await this.services.loadEngine();
    const scene = engine.buildRecipeScene(job.recipe);
    try {
      const glb = await engine.exportModelGlb(scene as never);
      const recipe = job.recipe as { title?: unknown };
      const photos = this.node(id)?.data.referencePaths;
      return (await this.services.invoke('save_model3d_asset', {
        name: typeof recipe.title === 'string' ? recipe.title : '白模',
        glbBase64: engine.toBase64(glb),
        recipe: JSON.stringify(job.recipe),
        context: { jobId: job.id, modelId: job.modelId, modelName: job.modelName, referencePaths: Array.isArray(photos) ? photos : [] },
      })) as Model3dAssetRecord;
    } finally {
      engine.disposeModel(scene as never);
    }
  }

  private pollOpenNodes() {
    if (!this.mounted) return;
    for (const node of this.services.graph.getNodes()) {
      if (node.type === 'model3d' && OPEN.has(node.data.status as string)) void this.poll(node.id);
    }
  }

  poll = async (id: string): Promise<void> => {
    if (!this.mounted || this.tokens.has(id)) return;
    const node = this.node(id);
    const requestId = node?.data.requestId;
    if (!node || typeof requestId !== 'string' || !requestId) return;
    const token: Token = { requestId };
    this.tokens.set(id, token);
    const jobId = typeof node.data.jobId === 'string' && node.data.jobId ? node.data.jobId : null;
    try {
      const job = (await this.services.invoke('get_model3d_job', jobId ? { id: jobId, byRequest: false } : { id: requestId, byRequest: true })) as Model3dJob;
      const status = this.node(id)?.data.status;
      if (this.isCurrent(id, requestId) && status !== 'failed' && status !== 'succeeded') await this.applyJob(id, requestId, job);
    } catch (error) {
      if (this.isCurrent(id, requestId)) {
        // Only a lookup by request id that the gateway answered with 404 proves the
        // job was never registered; digits elsewhere in a message prove nothing.
        if (!jobId && httpStatusIn(errorText(error)) === 404) {
          this.patch(id, { status: 'failed', requestId: '', errorText: MODEL3D_MESSAGES.notRegistered }, requestId);
        } else {
          this.patch(id, { errorText: MODEL3D_MESSAGES.queryFailed }, requestId);
        }
      }
    } finally {
      if (this.tokens.get(id) === token) this.tokens.delete(id);
    }
  };

  closeEndConfirmation = () => {
    if (!this.state.ending) this.update({ endConfirmNodeId: null });
  };

  confirmEnd = async (): Promise<void> => {
    const id = this.state.endConfirmNodeId;
    if (!id) return;
    const node = this.node(id);
    const jobId = node?.data.jobId;
    const requestId = node?.data.requestId;
    if (!node || node.data.status !== 'pending_confirmation' || typeof jobId !== 'string' || !jobId || typeof requestId !== 'string') {
      this.update({ endConfirmNodeId: null });
      return;
    }
    if (this.tokens.has(id)) return;
    const token: Token = { requestId };
    this.tokens.set(id, token);
    this.setLabel(id, '结束待核对任务…');
    this.update({ ending: true });
    try {
      const job = (await this.services.invoke('end_model3d_job', { id: jobId })) as Model3dJob;
      await this.applyJob(id, requestId, job);
      this.services.jobChanged?.(job);
    } catch {
      if (this.isCurrent(id, requestId)) this.patch(id, { errorText: MODEL3D_MESSAGES.endFailed }, requestId);
    } finally {
      const still = this.tokens.get(id) === token;
      this.update({ ending: false, ...(still ? { endConfirmNodeId: null } : {}) });
      this.release(id, token);
    }
  };
}
