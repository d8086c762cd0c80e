// What the generation nodes of a canvas may run and what they send: the
// readiness of generate and help-write nodes, the help-write context with its
// input signature, and the request of a generate node (with the division of
// labour between captured 3D views and product photos).

import { imagePrice, type CatalogModel } from '../../components/catalog';
import { isObject, type JsonObject } from '../../lib/values';
import { composePromptWriting, maxImageReferences, normalizeImageCount, standardWritingContent } from '../../pages/create/request';
import type { StandardRecord } from '../../pages/standards/records';
import type { CanvasEdge, CanvasNode } from '../nodes';
import type { Readiness, StandardInputCount } from '../nodeActions/CanvasActions';

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const BUSY = new Set(['queued', 'running', 'pending_confirmation']);

/** A picture node's readable local file: an image's own or its asset's (never a video's), a generate node's result. */
export function readablePicture(node: CanvasNode | undefined): string {
  if (!node) return '';
  if (node.type === 'image') {
    if (node.data.mediaKind === 'video') return '';
    const asset = isObject(node.data.asset) ? node.data.asset : {};
    return str(node.data.localPath) || str(asset.localPath);
  }
  return node.type === 'generate' ? str(node.data.localPath) : '';
}

/**
 * The readable local file of a step's input: a picture, or, for an edge into
 * a video node, also an image node holding a local video (the video takes it
 * as a reference video); other targets keep the picture-only rule.
 */
export function readableInputFile(source: CanvasNode | undefined, targetType: string): string {
  if (targetType === 'video' && source?.type === 'image' && source.data.mediaKind === 'video') {
    const asset = isObject(source.data.asset) ? source.data.asset : {};
    return str(source.data.localPath) || str(asset.localPath);
  }
  return readablePicture(source);
}

const edgesInto = (edges: CanvasEdge[], id: string, kind: string) => edges.filter((e) => e.target === id && e.data?.kind === kind);

/** Readable files of the image and generate sources of a node's reference edges, in edge order. */
export function referencePicturePaths(nodes: CanvasNode[], edges: CanvasEdge[], nodeId: string): string[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const out: string[] = [];
  for (const e of edgesInto(edges, nodeId, 'reference')) {
    const path = readablePicture(byId.get(e.source));
    if (path && !out.includes(path)) out.push(path);
  }
  return out;
}

export function countStandardInputs(nodes: CanvasNode[], edges: CanvasEdge[]): Map<string, StandardInputCount> {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const out = new Map<string, StandardInputCount>();
  for (const node of nodes) {
    if (node.type !== 'standard') continue;
    const files = new Set<string>();
    let connected = 0;
    let missing = 0;
    for (const e of edgesInto(edges, node.id, 'image_input')) {
      const source = byId.get(e.source);
      if (!source || source.type === 'video' || source.data.mediaKind === 'video') continue;
      connected += 1;
      const path = readablePicture(source);
      if (path) files.add(path);
      else missing += 1;
    }
    out.set(node.id, { connected, usable: files.size, missing });
  }
  return out;
}

// ---- help-write ---------------------------------------------------------------

export interface HelpWriteContext {
  standard: StandardRecord;
  sourcePaths: string[];
  referencePaths: string[];
  targetLength: number;
  temperature?: number;
  rules: string[];
  signature: string;
  input: ReturnType<typeof composePromptWriting>;
}

export const HELP_WRITE_BRIEF = '根据参考图与规范写一组可用于图片生成的提示词。';

export function helpWriteContext(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  nodeId: string,
  standards: readonly StandardRecord[],
): { ok: true; context: HelpWriteContext } | { ok: false; reason: string } {
  const fail = (reason: string) => ({ ok: false as const, reason });
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const node = byId.get(nodeId);
  if (!node || node.type !== 'helpwrite') return fail('帮写节点不存在');
  const contextEdge = edgesInto(edges, nodeId, 'standard_context')[0];
  const standardNode = contextEdge ? byId.get(contextEdge.source) : undefined;
  if (!standardNode || standardNode.type !== 'standard') return fail('请先连接规范节点');
  const standard = standards.find((s) => s.id === standardNode.data.standardId);
  if (!standard || standard.status === 'archived') return fail('请选择可用规范');
  const inputs = edgesInto(edges, standardNode.id, 'image_input');
  if (inputs.length === 0) return fail('请先给规范节点连接图片');
  const sourcePaths: string[] = [];
  for (const e of inputs) {
    const path = readablePicture(byId.get(e.source));
    if (!path) return fail('所连接图片没有可用的本地文件');
    if (!sourcePaths.includes(path)) sourcePaths.push(path);
  }
  const { rules, images } = standardWritingContent(standard);
  let input: HelpWriteContext['input'];
  try {
    input = composePromptWriting({ brief: HELP_WRITE_BRIEF, generationPaths: sourcePaths, helpOnlyPaths: [], rules, standardImages: images });
  } catch (error) {
    return fail(error instanceof Error ? error.message : String(error));
  }
  if (input.referencePaths.length > 9) return fail(`写词参考图共 ${input.referencePaths.length} 张，超过 9 张上限`);
  const rawLength = Number(standardNode.data.targetLength ?? node.data.targetLength ?? 500);
  const targetLength = Math.min(1000, Math.max(100, Math.round((Number.isFinite(rawLength) ? rawLength : 500) / 100) * 100));
  const temperature = typeof standardNode.data.temperature === 'number' ? standardNode.data.temperature : undefined;
  const signature = JSON.stringify({
    standardId: standard.id,
    standardVersion: standard.version,
    rules,
    referencePaths: input.referencePaths,
    targetLength,
    temperature,
    images: images.map((i) => ({ localPath: i.localPath, role: i.role, title: i.title, note: i.note, enabled: (i as { enabled?: boolean }).enabled ?? true })),
  });
  return { ok: true, context: { standard, sourcePaths, referencePaths: input.referencePaths, targetLength, temperature, rules, signature, input } };
}

export function helpWriteFeedback(nodes: CanvasNode[], edges: CanvasEdge[], nodeId: string, standards: readonly StandardRecord[]): string {
  const node = nodes.find((n) => n.id === nodeId);
  if (!node || node.type !== 'helpwrite') return '';
  const context = helpWriteContext(nodes, edges, nodeId, standards);
  if (!context.ok) return context.reason;
  if (node.data.status === 'save_failed') return '帮写结果保存失败，请先重新帮写并保存';
  const stored = str(node.data.inputSignature);
  if (node.data.status === 'stale' || (stored && stored !== context.context.signature)) return '图片、规范、字数或变化程度已变化，请重新帮写';
  return '';
}

export function promptSourceIssue(nodes: CanvasNode[], edges: CanvasEdge[], nodeId: string, standards: readonly StandardRecord[]): string {
  const edge = edgesInto(edges, nodeId, 'prompt')[0];
  const source = edge ? nodes.find((n) => n.id === edge.source) : undefined;
  return source?.type === 'helpwrite' ? helpWriteFeedback(nodes, edges, source.id, standards) : '';
}

export function runnableHelpWrites(nodes: CanvasNode[], rerun: boolean) {
  const runnableIds: string[] = [];
  const skipped: { id: string; reason: string }[] = [];
  for (const n of nodes) {
    if (n.type !== 'helpwrite' || !n.selected) continue;
    const reason = skipReason(n, rerun);
    if (reason) skipped.push({ id: n.id, reason });
    else runnableIds.push(n.id);
  }
  return { runnableIds, skipped };
}

function skipReason(n: CanvasNode, rerun: boolean): string {
  if (['queued', 'running', 'unknown'].includes(str(n.data.status))) return '任务正在处理或结果未知';
  if (str(n.data.prompt).trim() && !rerun) return '已有提示词，需明确选择重新帮写';
  return '';
}

export function helpWriteButtonMode(data: JsonObject): 'busy' | 'confirm_unknown' | 'overwrite' | 'run' {
  if (data.status === 'queued' || data.status === 'running') return 'busy';
  if (data.status === 'unknown') return 'confirm_unknown';
  return str(data.prompt).trim() ? 'overwrite' : 'run';
}

export function classifyWriteError(error: unknown): { status: 'unknown' | 'failed'; errorText: string } {
  const message = error instanceof Error ? error.message : String(error ?? '');
  const unconfirmed = /结果尚未确认|确认后再重试/.test(message);
  const definite = /连接失败|HTTP\s*\d{3}/.test(message);
  const transient = /超时|timeout|请求失败|响应解析|network|fetch/i.test(message);
  if (unconfirmed || (!definite && transient)) return { status: 'unknown', errorText: `${message} 结果尚未确认，请确认后重试。` };
  return { status: 'failed', errorText: message };
}

export async function runWithConcurrency<T>(ids: readonly T[], limit: number, work: (id: T) => Promise<unknown>) {
  const failures: { id: T; error: unknown }[] = [];
  let next = 0;
  const workers = Math.min(Math.max(1, Math.floor(limit) || 1), ids.length);
  await Promise.all(
    Array.from({ length: workers }, async () => {
      while (next < ids.length) {
        const id = ids[next++]!;
        try {
          await work(id);
        } catch (error) {
          failures.push({ id, error });
        }
      }
    }),
  );
  return failures;
}

// ---- generate request -----------------------------------------------------------

export interface GenerateRequest {
  model: string;
  prompt: string;
  negative: string;
  aspect: string;
  resolution: string;
  count: number;
  referencePaths: string[];
  useReferenceImages: boolean;
  credits: number;
}

export type ComposeFailure =
  | 'NOT_GENERATE_NODE' | 'EMPTY_PROMPT' | 'NO_MODEL' | 'MODEL_UNAVAILABLE' | 'BAD_ASPECT' | 'BAD_RESOLUTION'
  | 'NO_REFERENCE_FILE' | 'REFERENCE_LIMIT_EXCEEDED' | 'MODEL3D_VIEW_CONFLICT' | 'MODEL3D_PRODUCT_PHOTOS_REQUIRED';

const VIEW_ROLES: Record<string, string> = { white: '白模', depth: '深度图', lineart: '线稿' };
export const PRODUCT_PHOTO_TEXT =
  '是实拍产品照片，是产品身份、比例、真实轮廓、材质、颜色、Logo、文字、按钮、开孔和连接细节的依据。白模及其深度图、线稿可能存在结构或比例误差，不把这些误差、缺失细节、错误厚度和连接方式复制到成品；细节冲突时以实拍图为准，保留目标视角和透视。不要添加实拍图没有的部件，也不要删除清晰可见的识别特征。遮挡且没有照片证据的部分按产品逻辑谨慎推断，不声称精确还原。输出真实产品图，不出现白模、网格或分析标记。';

const cameraKey = (view: JsonObject) => {
  const c = isObject(view.camera) ? view.camera : {};
  return JSON.stringify([view.modelId, c.position, c.target, c.fov, c.frame]);
};

export function composeGenerateRequest(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  nodeId: string,
  models: readonly CatalogModel[],
): { ok: true; request: GenerateRequest } | { ok: false; code: ComposeFailure } {
  const fail = (code: ComposeFailure) => ({ ok: false as const, code });
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const node = byId.get(nodeId);
  if (!node || node.type !== 'generate') return fail('NOT_GENERATE_NODE');
  let prompt = str(node.data.prompt);
  let negative = str(node.data.negative);
  const paths: string[] = [];
  const add = (p: string) => {
    if (p && !paths.includes(p)) paths.push(p);
  };
  const promptEdge = edgesInto(edges, nodeId, 'prompt')[0];
  const source = promptEdge ? byId.get(promptEdge.source) : undefined;
  if (source?.type === 'text') prompt = str(source.data.text);
  if (source?.type === 'helpwrite') {
    prompt = str(source.data.prompt);
    if (!negative.trim()) negative = str(source.data.negative);
    const own = Array.isArray(source.data.sourcePaths) ? source.data.sourcePaths.filter((p): p is string => typeof p === 'string' && p !== '') : [];
    if (own.length > 0) own.forEach(add);
    else {
      const ctx = edgesInto(edges, source.id, 'standard_context')[0];
      if (ctx) for (const e of edgesInto(edges, ctx.source, 'image_input')) add(readablePicture(byId.get(e.source)));
    }
  }
  if (!prompt.trim()) return fail('EMPTY_PROMPT');
  const modelId = str(node.data.model);
  if (!modelId) return fail('NO_MODEL');
  const model = models.find((m) => m.id === modelId && (m.mediaType ?? 'image') === 'image');
  if (!model) return fail('MODEL_UNAVAILABLE');
  const aspect = str(node.data.aspect);
  if (!(model.aspects ?? []).includes(aspect)) return fail('BAD_ASPECT');
  const resolution = str(node.data.resolution);
  const sizes = model.imageSizes ?? [];
  if (sizes.length > 0 && !sizes.some((s) => s.toLowerCase() === resolution.toLowerCase())) return fail('BAD_RESOLUTION');
  const views = new Map<string, JsonObject>();
  for (const e of edgesInto(edges, nodeId, 'reference')) {
    const ref = byId.get(e.source);
    if (!ref || (ref.type !== 'image' && ref.type !== 'generate')) return fail('NO_REFERENCE_FILE');
    const path = readablePicture(ref);
    if (!path) return fail('NO_REFERENCE_FILE');
    add(path);
    if (ref.type === 'image' && isObject(ref.data.modelView)) views.set(path, ref.data.modelView);
  }
  if (paths.length > maxImageReferences(model)) return fail('REFERENCE_LIMIT_EXCEEDED');
  if (views.size > 0) {
    const listed = [...views.values()];
    if (new Set(listed.map(cameraKey)).size > 1) return fail('MODEL3D_VIEW_CONFLICT');
    const photos = paths.filter(
      (p) => !views.has(p) && listed.some((v) => Array.isArray(v.referencePaths) && v.referencePaths.includes(p)),
    );
    if (photos.length === 0) return fail('MODEL3D_PRODUCT_PHOTOS_REQUIRED');
    const label = (p: string) => `图${paths.indexOf(p) + 1}`;
    const viewParts = [...views.entries()].map(([p, v]) => `${label(p)}是${VIEW_ROLES[str(v.referenceMode)] ?? '白模'}，仅控制视角、朝向、构图、透视与遮挡`);
    prompt = `产品参考分工：${viewParts.join('；')}。${photos.map(label).join('、')}${PRODUCT_PHOTO_TEXT}\n画面要求：${prompt}`;
  }
  const count = normalizeImageCount(node.data.count);
  return {
    ok: true,
    request: {
      model: model.id, prompt, negative, aspect, resolution, count, referencePaths: paths, useReferenceImages: paths.length > 0,
      credits: imagePrice(model, sizes.length === 0 ? 'default' : resolution),
    },
  };
}

const FAILURE_TEXTS: Record<string, string> = {
  EMPTY_PROMPT: '请先在生图节点里填写画面描述。',
  NO_MODEL: '当前没有可用模型，或所选模型已下线。',
  MODEL_UNAVAILABLE: '当前没有可用模型，或所选模型已下线。',
  BAD_ASPECT: '生图参数不支持，请检查模型、画幅和清晰度后重试。',
  BAD_RESOLUTION: '生图参数不支持，请检查模型、画幅和清晰度后重试。',
  NO_REFERENCE_FILE: '参考图没有可用的图片文件，请先在源素材节点导入或生成图片。',
  REFERENCE_LIMIT_EXCEEDED: '参考图数量超过当前模型上限，请删除多余引用或切换模型。',
  NOT_GENERATE_NODE: '请选择有效的生图节点。',
  MODEL3D_PRODUCT_PHOTOS_REQUIRED: '请同时连接原产品实拍照片，用于保留产品结构与细节。',
  MODEL3D_VIEW_CONFLICT: '3D参考图的产品或视角不一致，请保留同一构图的白模、深度图或线稿。',
};

export const generateFailureText = (code: string) => FAILURE_TEXTS[code] ?? '提交失败，请稍后重试。';

// ---- readiness ----------------------------------------------------------------

export function nodeReadiness(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  nodeId: string,
  models: readonly CatalogModel[],
  standards: readonly StandardRecord[],
  catalogReady: boolean,
  rerun = false,
): Readiness {
  const node = nodes.find((n) => n.id === nodeId);
  const not = (reason: string, targetIds: string[] = [nodeId]): Readiness => ({ ready: false, reason, targetIds, images: 0, credits: 0 });
  const sourcesOf = (kind?: string) => edges.filter((e) => e.target === nodeId && (!kind || e.data?.kind === kind)).map((e) => e.source);
  if (!node) return not('节点已移除', []);
  if (node.type === 'helpwrite') {
    const reason = skipReason(node, rerun);
    if (reason) return not(reason);
    const context = helpWriteContext(nodes, edges, nodeId, standards);
    if (!context.ok) return not(context.reason, sourcesOf());
    return { ready: true, reason: '准备就绪', targetIds: [], images: 0, credits: 0 };
  }
  if (node.type !== 'generate') return not('请选择图片生成节点');
  if (BUSY.has(str(node.data.status))) return not('任务正在处理或结果待确认');
  const issue = promptSourceIssue(nodes, edges, nodeId, standards);
  if (issue) return not(issue, sourcesOf('prompt'));
  if (!catalogReady) return not('等待模型目录同步后核对参数和价格');
  const composed = composeGenerateRequest(nodes, edges, nodeId, models);
  if (!composed.ok) {
    let targets: string[] = [];
    if (composed.code === 'EMPTY_PROMPT') targets = sourcesOf('prompt');
    if (composed.code === 'NO_REFERENCE_FILE') {
      const byId = new Map(nodes.map((n) => [n.id, n]));
      targets = sourcesOf('reference').filter((id) => !readablePicture(byId.get(id)));
    }
    return not(generateFailureText(composed.code), targets.length > 0 ? targets : [nodeId]);
  }
  const { request } = composed;
  if (!(request.credits > 0)) return not('当前参数暂未定价，请调整参数');
  return { ready: true, reason: '准备就绪', targetIds: [nodeId], images: request.count, credits: request.count * request.credits };
}

export function batchReadiness(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  kind: 'generate' | 'helpwrite',
  models: readonly CatalogModel[],
  standards: readonly StandardRecord[],
  catalogReady: boolean,
  rerun = false,
) {
  const runnableIds: string[] = [];
  const skipped: { id: string; reason: string; targetIds: string[] }[] = [];
  let totalImages = 0;
  let totalCredits = 0;
  for (const n of nodes) {
    if (!n.selected || n.type !== kind) continue;
    const r = nodeReadiness(nodes, edges, n.id, models, standards, catalogReady, rerun);
    if (!r.ready) {
      skipped.push({ id: n.id, reason: r.reason, targetIds: r.targetIds });
      continue;
    }
    runnableIds.push(n.id);
    totalImages += r.images;
    totalCredits += r.credits;
  }
  return { runnableIds, skipped, totalImages, totalCredits };
}
