// The create page's rules without React: what prompt writing is sent, which
// route serves it, why generation is blocked, and how a generation request,
// its snapshot and its fingerprint are built and its outcome worded.

import type { CatalogModel, CloudCapabilities } from '../../components/catalog';
import type { GenerationSnapshot } from '../../generation/snapshot';
import type { NoticeKind } from '../../lib/notifications';
import { ROLE_LABELS, enabledStandardImages, type StandardRecord } from '../standards/records';

export const WRITE_IMAGE_LIMIT = 9;
export const REFERENCE_LIMIT = 100;
export const STYLE_HEAD =
  '规范规则/规范图优先于程序默认要求，其次用户需求，再次普通参考图。仅帮写图片不得在输出中以编号引用，只可吸收其规范与风格要求。';
export const DEFAULT_DESCRIPTION = '根据参考图与规范编写图片生成提示词。';

export interface WritingImage {
  label: string;
  path: string;
  generation: boolean;
  metadata: string;
}

export interface ComposedWriting {
  description: string;
  styleHint: string;
  images: WritingImage[];
  referencePaths: string[];
}

export interface WritingInput {
  brief: string;
  generationPaths: readonly string[];
  helpOnlyPaths: readonly string[];
  /** The selected standard's rules, trimmed, blanks dropped. */
  rules: readonly string[];
  standardImages: readonly { localPath: string; role: keyof typeof ROLE_LABELS; title: string; note: string }[];
}

export function standardWritingContent(standard: StandardRecord | undefined) {
  if (!standard || standard.status === 'archived') return { rules: [] as string[], images: [] as WritingInput['standardImages'] };
  return {
    rules: standard.rules.map((r) => r.trim()).filter((r) => r !== ''),
    images: enabledStandardImages(standard.images).filter((i) => i.localPath),
  };
}

const letter = (n: number) => String.fromCharCode(65 + n);

/** Throws with the user's message when the composition is over its limits. */
export function composePromptWriting(input: WritingInput): ComposedWriting {
  const images: WritingImage[] = [];
  const seen = new Map<string, WritingImage>();
  for (const raw of input.generationPaths) {
    const path = raw.trim();
    if (!path || seen.has(path)) continue;
    const image = { label: `图${images.length + 1}`, path, generation: true, metadata: '' };
    images.push(image);
    seen.set(path, image);
  }
  let helpCount = 0;
  for (const raw of input.helpOnlyPaths) {
    const path = raw.trim();
    if (!path || seen.has(path)) continue;
    helpCount += 1;
    const image = { label: `帮写图${helpCount}`, path, generation: false, metadata: '普通参考，未启用生图发送' };
    images.push(image);
    seen.set(path, image);
  }
  let letters = 0;
  for (const s of input.standardImages) {
    if (!s.localPath) continue;
    const metadata = `${ROLE_LABELS[s.role] ?? ROLE_LABELS.subject}；标题：${s.title.slice(0, 100)}；备注：${s.note.slice(0, 300)}`;
    const existing = seen.get(s.localPath);
    if (existing) {
      existing.metadata = (existing.metadata ? `${existing.metadata}；${metadata}` : metadata).slice(0, 800);
    } else {
      const image = { label: `规范图${letter(letters++)}`, path: s.localPath, generation: false, metadata };
      images.push(image);
      seen.set(s.localPath, image);
    }
  }
  if (images.length > WRITE_IMAGE_LIMIT) throw new Error(`写词参考图共 ${images.length} 张，超过 9 张上限`);
  const lines = images.map(
    (i) => `${i.label}：${i.generation ? '发送生图，编号与生图顺序一致' : '仅帮写使用，不发送生图'}${i.metadata ? `；${i.metadata}` : ''}`,
  );
  const styleHint = [STYLE_HEAD, ...input.rules, ...lines].filter((p) => p !== '').join('\n');
  if (styleHint.length > 8000) throw new Error('设计规范与图片用途合计超过 8000 字，请精简后重试。');
  const description = input.brief.trim() || DEFAULT_DESCRIPTION;
  if (description.length > 2000) throw new Error('创作需求超过 2000 字，请精简后重试。');
  return { description, styleHint, images, referencePaths: images.map((i) => i.path) };
}

export function appendReferenceDescriptions(composed: ComposedWriting, descriptions: readonly string[]): string {
  const { description, images } = composed;
  const share = Math.max(0, Math.floor((2000 - description.length) / Math.max(1, images.length)) - 20);
  const lines = images.map((image, i) => `${image.label}识别：${(descriptions[i] ?? '').slice(0, share)}`);
  return [description, ...lines].join('\n').slice(0, 2000);
}

export type WritingRoute = 'text' | 'multimodal' | 'unavailable';

export function promptWritingRoute(imageCount: number, caps: CloudCapabilities | null | undefined): WritingRoute {
  if (imageCount === 0) return caps?.brainPrompt ? 'text' : 'unavailable';
  if (imageCount > WRITE_IMAGE_LIMIT) return 'unavailable';
  if (caps?.multimodalPromptAuthor) return 'multimodal';
  if (caps?.visionDescribe && caps?.brainPrompt) return 'text';
  return 'unavailable';
}

export function maxImageReferences(model: CatalogModel | undefined): number {
  const cap = model?.capabilities?.maxImageReferences;
  return typeof cap === 'number' && Number.isInteger(cap) && cap >= 0 ? Math.min(cap, REFERENCE_LIMIT) : REFERENCE_LIMIT;
}

/** `send`: references go to the image model; `refused`: the model cannot take them. */
export function decideReferenceSending(referenceCount: number, sendSwitch: boolean, model: CatalogModel | undefined) {
  if (referenceCount === 0 || !sendSwitch) return { send: false, refused: false };
  if (model?.capabilities?.supportsImageReferences === false || maxImageReferences(model) === 0) return { send: false, refused: true };
  return { send: true, refused: false };
}

export function normalizeImageCount(value: unknown): number {
  if (typeof value !== 'number' || !Number.isFinite(value)) return 1;
  return Math.min(4, Math.max(1, Math.round(value)));
}

export interface BlockInput {
  imageGenerate: boolean | undefined;
  modelCount: number;
  catalogLoading: boolean;
  submitting: boolean;
  writing: boolean;
  prompt: string;
}

export function createBlockReason(s: BlockInput): string | null {
  if (s.imageGenerate === false) return '图片生成服务暂不可用';
  if (s.modelCount === 0) return s.catalogLoading ? '模型与价格加载中' : '模型与价格暂不可用，请刷新目录';
  if (s.submitting) return '正在提交…';
  if (s.writing) return '正在帮写提示词…';
  if (!s.prompt.trim()) return '请先填写提示词';
  return null;
}

export const writeBlockReason = (brief: string, referenceCount: number) =>
  !brief.trim() && referenceCount === 0 ? '请先填写创作需求或添加参考图' : null;

export function submitFailureText(error: string): string {
  const maintenance = /MAINTENANCE[:：\t \u3000]+([^\r\n]*)/i.exec(error);
  const said = maintenance?.[1]?.trim();
  if (said) return said;
  if (/MAINTENANCE/i.test(error)) return '系统维护中，请稍后再试。';
  if (/INSUFFICIENT[_ ]?BALANCE/i.test(error)) return '云端图币不足，请联系管理员加图币后重试。';
  if (/VALIDATION[_ ]?ERROR|\b422\b|Invalid request/i.test(error)) return '生图参数不支持，请检查模型、画幅和清晰度后重试。';
  return '提交失败，请稍后重试。';
}

export function submitSummary(accepted: number, requested: number, reasons: readonly string[]): { kind: NoticeKind; text: string } {
  if (accepted === 0) return { kind: 'error', text: `全部 ${requested} 个任务提交失败：${reasons.join('；')}` };
  if (reasons.length > 0) return { kind: 'warning', text: `已提交 ${accepted}/${requested} 个任务；${reasons.length} 个失败：${reasons.join('；')}` };
  return { kind: 'info', text: `${accepted} 个任务已提交，正在排队生成…` };
}

export interface GenerationInput {
  mode: 'assistant' | 'manual';
  model: string;
  prompt: string;
  brief: string;
  negative: string;
  aspect: string;
  resolution: string;
  count: unknown;
  referencePaths: string[];
  useReferenceImages: boolean;
  standard?: StandardRecord;
}

/** The request `submit_task` receives (without its key), the snapshot kept with each task and the fingerprint. */
export function buildGeneration(input: GenerationInput) {
  const count = normalizeImageCount(input.count);
  const standard = input.mode === 'assistant' && input.standard && input.standard.status !== 'archived' ? input.standard : undefined;
  const request = {
    model: input.model,
    prompt: input.prompt,
    negative: input.negative,
    aspect: input.aspect,
    resolution: input.resolution,
    referencePaths: input.referencePaths,
    useReferenceImages: input.useReferenceImages,
  };
  const snapshot: GenerationSnapshot = {
    ...request,
    brief: input.brief,
    standardName: standard?.name ?? '未指定',
    standardVersion: standard?.version ?? 1,
    standardId: standard?.id ?? '',
    mediaType: 'image',
    standardRules: standard ? standard.rules.map((r) => r.trim()).filter((r) => r) : [],
    count: 1,
  };
  const fingerprint = JSON.stringify({ ...request, count });
  return { request, snapshot, fingerprint, count };
}

export function variationWord(v: number | undefined): string {
  if (v === undefined) return '居中';
  if (v <= 0.3) return '偏稳定';
  if (v >= 0.7) return '偏多变';
  return '居中';
}

export function variationValueText(v: number | undefined, route: WritingRoute): string {
  const shown = v ?? (route === 'multimodal' ? 0.7 : 0.8);
  return `${v === undefined ? '默认，' : ''}${shown}，${variationWord(v)}`;
}

export const clampSplit = (ratio: number) => Math.min(0.6, Math.max(0.3, ratio));
