// The input plan of a video node with every check shown before anything is
// sent, the price text, the limits applied when media are added, and the
// phase a node shows.
//
//   const plan = videoInputPlan(model, nodes, edgesIntoNode);
//   const reason = videoBlockReason(model, method, prompt, params, pictures, credits, busy, plan);

import { videoPrice, type CatalogModel } from '../components/catalog';
import { formatCredits } from '../components/format';
import { isObject } from '../lib/values';
import { readablePicture } from './generation/rules';
import type { CanvasEdge, CanvasNode } from './nodes';
import { isUsableVideoModel, offersOmni, videoMethods, videoPictureCap, type VideoParams } from './video';

export const VIDEO_REFERENCE_BYTES = 52_428_800;
export const TOO_LARGE_MESSAGE = '参考视频太大，请压缩到 50 MB 以内。';

export interface VideoRef {
  edgeId: string;
  nodeId: string;
  path: string;
  label: string;
  role: 'first' | 'last' | 'reference';
  durationSeconds?: number;
  sizeBytes?: number;
}

export interface VideoIssue {
  code: string;
  message: string;
  blocking: true;
  edgeId?: string;
}

export interface VideoInputPlan {
  method: 'text' | 'first_last' | 'omni';
  promptSources: string[];
  imageRefs: VideoRef[];
  videoRefs: VideoRef[];
  issues: VideoIssue[];
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);
const carriesVideo = (n: CanvasNode) => n.type === 'video' || (n.type === 'image' && n.data.mediaKind === 'video');

/** Pictures a model takes: its cap with omni, else at most two (first and last frames). */
const pictureAllowance = (model: CatalogModel | null | undefined) => (offersOmni(model) ? videoPictureCap(model) : Math.min(2, videoPictureCap(model)));

export function videoInputPlan(model: CatalogModel | null | undefined, nodes: CanvasNode[], edgesIn: CanvasEdge[]): VideoInputPlan {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const omni = offersOmni(model);
  const promptSources: string[] = [];
  const imageRefs: VideoRef[] = [];
  const videoRefs: VideoRef[] = [];
  const issues: VideoIssue[] = [];
  const issue = (code: string, message: string, edgeId?: string) => issues.push({ code, message, blocking: true, ...(edgeId ? { edgeId } : {}) });
  for (const e of edgesIn) {
    if (e.data?.kind === 'prompt') {
      promptSources.push(e.source);
      continue;
    }
    if ((e.data?.kind ?? 'reference') !== 'reference') continue;
    const source = byId.get(e.source);
    if (!source) continue;
    const frameRole = str(e.data?.frameRole);
    let entry: VideoRef;
    if (carriesVideo(source)) {
      const asset = isObject(source.data.asset) ? source.data.asset : {};
      entry = { edgeId: e.id, nodeId: source.id, path: str(source.data.localPath) || str(asset.localPath), label: `视频${videoRefs.length + 1}`, role: 'reference' };
      videoRefs.push(entry);
    } else {
      const index = imageRefs.length;
      const role = omni
        ? ((['first', 'last', 'reference'].includes(frameRole) ? frameRole : 'reference') as VideoRef['role'])
        : frameRole === 'first' || frameRole === 'last' ? frameRole : index === 0 ? 'first' : index === 1 ? 'last' : 'reference';
      entry = { edgeId: e.id, nodeId: source.id, path: readablePicture(source), label: `图${index + 1}`, role };
      imageRefs.push(entry);
    }
    const duration = num(source.data.durationSeconds) ?? num((source.data.asset as { durationSeconds?: unknown } | null)?.durationSeconds);
    const size = num(source.data.sizeBytes) ?? num((source.data.asset as { sizeBytes?: unknown } | null)?.sizeBytes);
    if (duration !== undefined) entry.durationSeconds = duration;
    if (size !== undefined) entry.sizeBytes = size;
    const mediaError = str(source.data.mediaError);
    if (!entry.path || mediaError) issue('VIDEO_REFERENCE_FILE_MISSING', mediaError || '素材文件丢失，请重新添加。', e.id);
  }
  const framed = imageRefs.filter((r) => r.role === 'first' || r.role === 'last');
  const method: VideoInputPlan['method'] = framed.length > 0 ? 'first_last' : imageRefs.length + videoRefs.length > 0 ? 'omni' : 'text';
  const caps = model?.capabilities ?? {};
  if (!isUsableVideoModel(model)) issue('VIDEO_MODEL_UNAVAILABLE', '请选择可用的视频模型。');
  if (framed.length > 0 && (imageRefs.some((r) => r.role === 'reference') || videoRefs.length > 0)) {
    issue('VIDEO_FRAME_ROLE_CONFLICT', '首尾帧不能和参考图片、参考视频混用，请调整图片角色。');
  }
  const firsts = imageRefs.filter((r) => r.role === 'first').length;
  const lasts = imageRefs.filter((r) => r.role === 'last').length;
  if (firsts > 1 || lasts > 1) issue('VIDEO_FRAME_ROLE_DUPLICATE', '首帧和尾帧各只能选一张。');
  if (lasts > 0 && firsts === 0) issue('VIDEO_FIRST_FRAME_REQUIRED', '使用尾帧前，请先选择一张首帧。');
  if (imageRefs.length > 0 && caps.supportsImageReferences !== true) issue('VIDEO_IMAGES_UNSUPPORTED', '这个模型不支持图片素材，请换个模型。');
  const allowed = pictureAllowance(model);
  if (imageRefs.length > allowed) issue('VIDEO_IMAGE_LIMIT', `这个模型最多支持 ${allowed} 张图片，请移除多余图片。`);
  if (videoRefs.length > 0 && (!omni || caps.supportsVideoReferences !== true)) {
    issue('VIDEO_REFERENCES_UNSUPPORTED', '这个模型不支持参考视频，请换个模型或移除视频。');
  }
  const maxVideos = Math.max(0, num(caps.maxVideoReferences) ?? 0);
  if (videoRefs.length > maxVideos) issue('VIDEO_REFERENCE_LIMIT', `这个模型最多支持 ${maxVideos} 个参考视频。`);
  for (const v of videoRefs) {
    if (v.durationSeconds === undefined || v.sizeBytes === undefined) issue('VIDEO_METADATA_REQUIRED', '正在读取视频信息，读取失败时请重新导入。', v.edgeId);
    if ((v.sizeBytes ?? 0) > VIDEO_REFERENCE_BYTES) issue('VIDEO_REFERENCE_TOO_LARGE', TOO_LARGE_MESSAGE, v.edgeId);
  }
  if (model && !videoMethods(model).includes(method)) {
    issue('VIDEO_METHOD_UNSUPPORTED', method === 'text' ? '这个模型需要图片素材，请先添加图片。' : '这个模型不支持当前素材组合，请调整素材或更换模型。');
  }
  return { method, promptSources, imageRefs, videoRefs, issues };
}

export function submissionMethod(method: string, model: CatalogModel | null | undefined): string {
  const listed = model?.capabilities?.supportedMethods ?? [];
  if (method === 'first_last' && listed.includes('i2v')) return 'i2v';
  if (method === 'omni' && listed.includes('image_ref') && !listed.includes('omni')) return 'image_ref';
  return method;
}

export function videoMethodIssue(method: string, model: CatalogModel | null | undefined, pictures: number): string {
  const methods = videoMethods(model) as string[];
  const caps = model?.capabilities ?? {};
  if (!methods.includes(method)) return method === 'text' ? '当前模型不支持文生视频' : '当前模型未声明此生成方式';
  if (method === 'text') return pictures > 0 ? '连接图片后请使用图生方式' : caps.supportsTextToVideo === true ? '' : '当前模型不支持文生视频';
  if (caps.supportsImageReferences !== true) return '当前模型不支持图片参考';
  const u = method === 'omni' ? videoPictureCap(model) : Math.min(videoPictureCap(model), 2);
  if (u === 0) return '当前模型不允许图片参考';
  if (pictures < 1 || pictures > u) {
    if (method === 'first_last') return u === 1 ? '需要连接图片节点（1个）' : '需要连接图片节点（1～2个）';
    return `需要连接图片节点（1～${u}个）`;
  }
  return '';
}

export function videoBlockReason(
  model: CatalogModel | null | undefined,
  method: string,
  prompt: string,
  params: VideoParams,
  pictures: number,
  credits: number | null,
  busy: boolean,
  plan?: VideoInputPlan,
): string {
  if (!model) return '请选择视频模型';
  if (!prompt.trim()) return '请先填写视频描述';
  const planIssue = plan ? (plan.issues.find((i) => i.blocking)?.message ?? '') : videoMethodIssue(method, model, pictures);
  if (planIssue) return planIssue;
  const caps = model.capabilities ?? {};
  const durations = caps.durationsSeconds && caps.durationsSeconds.length > 0 ? caps.durationsSeconds : [5];
  const modes = caps.generationModes ?? [];
  if (
    !(caps.aspectRatios ?? []).includes(params.aspect) ||
    !(caps.resolutions ?? []).includes(params.resolution) ||
    !durations.includes(params.durationSeconds) ||
    (modes.length > 0 && !modes.includes(params.catalogMode))
  ) return '请选择合法参数';
  if (credits !== null && credits <= 0) return '当前组合暂未定价';
  if (busy) return '正在生成';
  return '';
}

export interface VideoPriceText {
  credits: number;
  text: string;
  title: string;
  note: string;
  approximate: boolean;
}

export function videoPriceText(model: CatalogModel | null | undefined, params: Pick<VideoParams, 'resolution' | 'durationSeconds' | 'catalogMode'>, hasReferenceVideo: boolean): VideoPriceText {
  const a = videoPrice(model, { hasVideoReference: hasReferenceVideo, generationMode: params.catalogMode, resolution: params.resolution, durationSeconds: params.durationSeconds });
  if (!(a > 0)) return { credits: 0, text: '未定价', title: '', note: '', approximate: false };
  const shown = formatCredits(a);
  if (model?.billingMode === 'actual_usage') {
    const note = '按平台实际用量结算，多退少补；余额不足部分待充值后补扣。';
    return { credits: a, text: `预估 ${shown} 图币`, title: `预估 ${shown} 图币。${note}`, note, approximate: true };
  }
  if (model?.adapter === 'volcengine-ark-video' && hasReferenceVideo) {
    const note = '参考视频按实际时长计费，最终以扣费为准';
    return { credits: a, text: `约 ${shown} 图币起`, title: note, note, approximate: true };
  }
  return { credits: a, text: `约 ${shown} 图币`, title: `${shown} 图币`, note: hasReferenceVideo ? '按本地视频时长预估，最终以服务端报价为准。' : '', approximate: false };
}

export const isVideoFileName = (name: string) => /\.(mp4|mov)$/i.test(name);

/** Which new files a video node takes, and the message for the rest. */
export function acceptMediaForVideo(
  model: CatalogModel | null | undefined,
  current: { images: number; videos: number },
  names: readonly string[],
): { accepted: number[]; message: string } {
  if (!model) return { accepted: names.map((_, i) => i), message: '' };
  const caps = model.capabilities ?? {};
  const allowImages = caps.supportsImageReferences === true ? pictureAllowance(model) : 0;
  const allowVideos = offersOmni(model) && caps.supportsVideoReferences === true ? Math.max(0, num(caps.maxVideoReferences) ?? 0) : 0;
  const accepted: number[] = [];
  let images = current.images;
  let videos = current.videos;
  const refused = { image: 0, video: 0 };
  names.forEach((name, i) => {
    const video = isVideoFileName(name);
    if (video ? videos < allowVideos : images < allowImages) {
      accepted.push(i);
      if (video) videos += 1;
      else images += 1;
    } else refused[video ? 'video' : 'image'] += 1;
  });
  const parts: string[] = [];
  const unsupported = (allowImages === 0 ? refused.image : 0) + (allowVideos === 0 ? refused.video : 0);
  if (unsupported > 0) parts.push(`该模型不支持这类素材，已忽略 ${unsupported} 个`);
  const limitedImages = allowImages > 0 ? refused.image : 0;
  const limitedVideos = allowVideos > 0 ? refused.video : 0;
  if (limitedImages > 0 && limitedVideos > 0) parts.push(`图片最多 ${allowImages} 个、视频最多 ${allowVideos} 个，已忽略 ${limitedImages + limitedVideos} 个`);
  else if (limitedImages > 0) parts.push(`最多 ${allowImages} 个，已忽略 ${limitedImages} 个`);
  else if (limitedVideos > 0) parts.push(`最多 ${allowVideos} 个，已忽略 ${limitedVideos} 个`);
  return { accepted, message: parts.join('；') };
}

export const VIDEO_PHASE_LABELS: Record<string, string> = {
  idle: '等待生成', preflight: '准备提交', quoting: '核算视频价格', uploading: '上传参考素材', submitting: '提交视频任务', queued: '排队中',
  running: '生成中', pending_confirmation: '结果待确认', downloading: '下载视频', succeeded: '生成完成', failed: '生成失败',
};
const BUSY_PHASES = new Set(['preflight', 'quoting', 'uploading', 'submitting', 'queued', 'running', 'pending_confirmation', 'downloading']);

export interface VideoDisplayState {
  status: string;
  phase: string;
  busy: boolean;
  spinner: boolean;
  label: string;
  buttonLabel: string;
  errorText: string;
  video: string;
}

export function videoDisplayState(data: Record<string, unknown>, taskStatus: string | undefined, downloadPaused: boolean): VideoDisplayState {
  const status = taskStatus || str(data.status) || 'idle';
  let phase = str(data.phase) && data.phase !== 'idle' ? str(data.phase) : status;
  if (downloadPaused) phase = 'failed';
  const effective = status === 'pending_confirmation' ? 'pending_confirmation' : phase;
  const busy = BUSY_PHASES.has(effective);
  const label = VIDEO_PHASE_LABELS[effective] ?? effective;
  return {
    status,
    phase: effective,
    busy,
    spinner: busy && effective !== 'pending_confirmation',
    label,
    buttonLabel: busy ? label : '生成',
    errorText: status === 'failed' || status === 'idle' ? str(data.errorText) : '',
    video: status === 'succeeded' ? str(data.url) || str(data.localPath) : '',
  };
}

export const durationLabel = (seconds: number) => (seconds === -1 ? '智能时长' : `${seconds}s`);

/** How the duration is offered: a slider over consecutive whole seconds, else one choice each; -1 adds "智能时长". */
export function durationChoices(durations: readonly number[] | undefined) {
  const positive = [...new Set((durations ?? []).filter((d) => d > 0))].sort((a, b) => a - b);
  const consecutive = positive.length >= 2 && positive.every((d, i) => Number.isInteger(d) && (i === 0 || d === positive[i - 1]! + 1));
  return {
    slider: consecutive ? { min: positive[0]!, max: positive.at(-1)! } : null,
    choices: consecutive ? [] : positive,
    smart: (durations ?? []).includes(-1),
  };
}
