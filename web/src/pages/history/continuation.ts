// A history record rebuilt as an editable plan for a project canvas: the
// generator node with the saved prompt and parameters, image nodes for the
// reference files it used, and a warning for everything that could not be
// restored or had to be fitted to the model chosen now. Nothing is generated.
//
//   const plan = buildContinuationPlan(record, models, modelId, restoreReferences);  // throws a message
//   plan.nodes[0]   // the generator; then one image node per restored reference

import { readGenerationSnapshot, type GenerationSnapshot } from '../../generation/snapshot';
import type { HistoryRecord } from '../../app/workspace/document';
import type { CatalogModel } from '../../components/catalog';
import { cutText } from '../../lib/text';
import { isObject, text } from '../../lib/values';
import { createCanvasEdge, createCanvasNode, browserIds, withAspect, type CanvasEdge, type CanvasNode, type IdSource, type XY } from '../../canvas/nodes';
import { methodsForPictures, reconcileVideoSettings, videoPictureCap, type VideoSettings } from '../../canvas/video';
import { maxImageReferences } from '../create/request';

export interface ContinuationPlan {
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  warnings: string[];
}

export const PLAN_ORIGIN: XY = { x: 420, y: 180 };
export const NO_SNAPSHOT_WARNING = '这条历史未保存完整生成参数，已仅恢复文字；请重新选择模型、尺寸和参考素材。';
export const LAST_WARNING = '将建立待编辑方案；生成前请确认模型与参数，结果可能与历史作品不同。';
export const NO_MODEL_MESSAGE = '请选择可用模型后继续。';
export const REFERENCES_REFUSED = '所选模型不支持这些参考图，请更换模型或取消恢复原参考素材。';
export const VIDEO_REFERENCES_REFUSED = '所选视频模型不支持当前参考配置，请更换模型或取消参考素材。';

/** A video record: by its media type, its video, or its snapshot's media type. */
export function isVideoRecord(record: HistoryRecord, snapshot = readGenerationSnapshot(record.generation)): boolean {
  return record.mediaType === 'video' || isObject(record.video) || snapshot?.mediaType === 'video';
}

export function historyToPlan(record: HistoryRecord, origin: XY, ids: IdSource = browserIds): ContinuationPlan {
  const snapshot = readGenerationSnapshot(record.generation);
  const video = isVideoRecord(record, snapshot);
  const warnings: string[] = [];
  const nodes: CanvasNode[] = [];
  const edges: CanvasEdge[] = [];
  let generator: CanvasNode;
  if (snapshot) {
    const params = snapshot.videoParameters;
    generator = createCanvasNode(
      video ? 'video' : 'generate',
      origin,
      {
        model: snapshot.model,
        prompt: snapshot.prompt,
        aspect: snapshot.aspect,
        resolution: snapshot.resolution,
        count: snapshot.count ?? 1,
        ...(video && params ? { method: params.method, durationSeconds: params.durationSeconds, generateAudio: params.generateAudio, catalogMode: params.catalogMode } : {}),
      },
      ids,
    );
    if (!video) generator = { ...generator, data: { ...generator.data, negative: snapshot.negative ?? '' } };
    nodes.push(generator);
    if (!snapshot.model || !snapshot.aspect || !snapshot.resolution) warnings.push('历史中的模型或尺寸参数缺失，请在生成前补全。');
    if (snapshot.useReferenceImages === undefined || snapshot.referencePaths === undefined) {
      warnings.push('历史参考配置未保存完整，未推断或补用结果图；请检查参考素材。');
    }
    const paths = snapshot.useReferenceImages === true ? (snapshot.referencePaths ?? []) : [];
    paths.forEach((localPath, i) => {
      const image = createCanvasNode('image', { x: origin.x - 320, y: origin.y + 280 * i }, {}, ids);
      nodes.push({ ...image, data: { ...image.data, localPath } });
      const frameRole = video && i < 2 ? (i === 0 ? 'first' : 'last') : undefined;
      edges.push(createCanvasEdge({ source: image.id, target: generator.id, sourceKind: 'image', targetKind: generator.type }, ids, frameRole ? { frameRole } : {}));
    });
    if (paths.length > 0) warnings.push('将恢复原参考路径，建立前会检查本地文件；请核对素材内容是否仍符合当前方案。');
    if (video && !params) warnings.push('历史视频参数未保存完整，请重新确认生成方式、时长和音频。');
    if (video && snapshot.negative) warnings.push('视频节点不支持独立负向提示词，历史负向内容仍保留在记录中，请自行复核。');
  } else {
    const prompt = cutText(text(record.prompt) || text(record.brief), 20000);
    generator = createCanvasNode(video ? 'video' : 'generate', origin, { prompt }, ids);
    nodes.push(generator);
    warnings.push(NO_SNAPSHOT_WARNING);
  }
  const name = cutText(snapshot?.standardName || text(record.standardName), 200);
  const version = snapshot?.standardVersion || (typeof record.standardVersion === 'number' ? record.standardVersion : 0);
  if (name && name !== '未指定') warnings.push(`原规范：${name} v${version}。规范信息仅供追溯，未重新套用当前版本。`);
  const rules = snapshot?.standardRules ?? [];
  if (rules.length > 0) warnings.push(`当时规范摘要：${rules.slice(0, 3).map((r) => cutText(r, 120)).join('；')}（共 ${rules.length} 条）`);
  warnings.push(LAST_WARNING);
  return { nodes, edges, warnings };
}

/** How many picture references a model takes: its own limit when a non-negative integer, within the kind's cap. */
export const referenceLimit = (model: CatalogModel, video: boolean): number => (video ? videoPictureCap(model) : maxImageReferences(model));

const shown = (value: string) => value || '未记录';

function videoValue(key: keyof VideoSettings, value: unknown): string {
  if (value === undefined || value === null || value === '') return '未记录';
  if (key === 'generateAudio') return value ? '开启' : '关闭';
  if (key === 'durationSeconds') return value === -1 ? '智能时长' : `${String(value)}s`;
  return String(value);
}

const VIDEO_LABELS: Partial<Record<keyof VideoSettings, string>> = {
  method: '生成方式',
  aspect: '画幅',
  resolution: '分辨率',
  durationSeconds: '时长',
  generateAudio: '音频',
  catalogMode: '模式',
};

/** The plan fitted to a model; throws the message to show when the model cannot take it. */
export function buildContinuationPlan(
  record: HistoryRecord,
  models: readonly CatalogModel[],
  modelId: string,
  restoreReferences: boolean,
  ids: IdSource = browserIds,
): ContinuationPlan {
  const model = models.find((m) => m.id === modelId);
  if (!model) throw new Error(NO_MODEL_MESSAGE);
  const snapshot: GenerationSnapshot | undefined = readGenerationSnapshot(record.generation);
  let source = record;
  if (!restoreReferences && isObject(record.generation)) {
    source = { ...record, generation: { ...record.generation, useReferenceImages: false, referencePaths: [] } };
  }
  const plan = historyToPlan(source, PLAN_ORIGIN, ids);
  const video = plan.nodes[0]!.type === 'video';
  const references = plan.nodes.filter((n) => n.type === 'image').length;
  if (references > 0 && (model.capabilities?.supportsImageReferences === false || references > referenceLimit(model, video))) {
    throw new Error(REFERENCES_REFUSED);
  }
  const warnings = [...plan.warnings];
  if (!restoreReferences && snapshot?.useReferenceImages === true) warnings.push('本次未恢复原参考素材，将使用文字方案继续。');
  if ((snapshot?.model ?? '') !== model.id) warnings.push(`模型调整：${shown(snapshot?.model ?? '')} → ${model.id}。`);

  let generator = plan.nodes[0]!;
  const data = generator.data;
  if (!video) {
    const aspects = model.aspects ?? [];
    const oldAspect = text(data.aspect);
    const aspect = aspects.includes(oldAspect) ? oldAspect : (aspects[0] ?? '');
    const sizes = model.imageSizes ?? [];
    const oldResolution = text(data.resolution);
    const resolution = sizes.find((s) => s.toLowerCase() === oldResolution.toLowerCase()) ?? sizes[0] ?? '';
    if (aspect !== oldAspect) warnings.push(`画幅调整：${shown(oldAspect)} → ${aspect || '无需指定'}。`);
    if (resolution !== oldResolution) warnings.push(`分辨率调整：${shown(oldResolution)} → ${resolution || '无需指定'}。`);
    generator = withAspect({ ...generator, data: { ...data, model: model.id, resolution } }, aspect);
  } else {
    if (methodsForPictures(model, references).length === 0) throw new Error(VIDEO_REFERENCES_REFUSED);
    const before: VideoSettings = {
      model: model.id,
      method: text(data.method),
      aspect: text(data.aspect),
      resolution: text(data.resolution),
      durationSeconds: typeof data.durationSeconds === 'number' ? data.durationSeconds : 5,
      generateAudio: data.generateAudio === true,
      catalogMode: text(data.catalogMode),
    };
    const after = reconcileVideoSettings(before, [model], references) ?? before;
    for (const [key, label] of Object.entries(VIDEO_LABELS) as [keyof VideoSettings, string][]) {
      if (after[key] !== before[key]) warnings.push(`${label}调整：${videoValue(key, before[key])} → ${videoValue(key, after[key])}。`);
    }
    generator = withAspect({ ...generator, data: { ...data, ...after } }, after.aspect);
  }
  return { nodes: [generator, ...plan.nodes.slice(1)], edges: plan.edges, warnings };
}
