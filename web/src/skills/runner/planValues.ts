// A plan's values from the catalogue: the models steps use, the expected cost
// of a step, what the run will deliver, and where to.

import { defaultImageSize, imagePrice, videoPrice, type CatalogModel } from '../../components/catalog';
import type { DeliveryTarget, ExecutionPlan, PlanStep } from '../documents';

const isCandidate = (model: CatalogModel, type: 'image' | 'video') => model.status === 'enabled' && (model.mediaType ?? 'image') === type;
const kindLabel = (type: 'image' | 'video') => (type === 'image' ? '图片' : '视频');

const aspectsOf = (model: CatalogModel, type: 'image' | 'video') => (type === 'image' ? (model.aspects ?? []) : (model.capabilities?.aspectRatios ?? []));

function defaults(step: PlanStep, model: CatalogModel, type: 'image' | 'video') {
  return {
    aspect: step.aspect ?? aspectsOf(model, type)[0],
    resolution: step.resolution ?? (type === 'image' ? defaultImageSize(model) : model.capabilities?.resolutions?.[0]),
    durationSeconds: type === 'video' ? (step.durationSeconds ?? model.capabilities?.durationsSeconds?.[0] ?? 5) : undefined,
  };
}

/** The plan with every media step on an enabled model and its missing values filled. */
export function resolvePlanModels(plan: ExecutionPlan, models: readonly CatalogModel[]): ExecutionPlan {
  const steps = plan.steps.map((step) => {
    if (step.type !== 'image' && step.type !== 'video') return step;
    const type = step.type;
    const candidates = models.filter((m) => isCandidate(m, type));
    const model = step.model ? candidates.find((m) => m.id === step.model) : candidates[0];
    if (!model) throw new Error(`「${step.title}」没有可用的${kindLabel(type)}模型。`);
    const filled = defaults(step, model, type);
    const next: PlanStep = { ...step, model: model.id };
    if (filled.aspect !== undefined) next.aspect = filled.aspect;
    if (filled.resolution !== undefined) next.resolution = filled.resolution;
    if (filled.durationSeconds !== undefined) next.durationSeconds = filled.durationSeconds;
    return next;
  });
  return { ...plan, steps };
}

export function stepCost(step: PlanStep, models: readonly CatalogModel[]): number {
  if (step.type !== 'image' && step.type !== 'video') return 0;
  const type = step.type;
  const model = models.find((m) => m.id === step.model && isCandidate(m, type));
  if (!model) throw new Error(`「${step.title}」需要选择可用的${kindLabel(type)}模型。`);
  const { aspect, resolution, durationSeconds } = defaults(step, model, type);
  const aspects = aspectsOf(model, type);
  const resolutions = type === 'image' ? ((model.imageSizes ?? []).length ? model.imageSizes! : ['default']) : (model.capabilities?.resolutions ?? []);
  const durations = model.capabilities?.durationsSeconds;
  const allowed =
    (aspect === undefined || aspects.includes(aspect)) &&
    resolution !== undefined &&
    resolutions.includes(resolution) &&
    (type === 'image' || !durations?.length || durations.includes(durationSeconds!));
  if (!allowed) throw new Error(`「${step.title}」的比例、分辨率或时长不在模型支持范围内。`);
  const cost =
    type === 'image'
      ? imagePrice(model, resolution) * (step.count ?? 1)
      : videoPrice(model, { resolution, durationSeconds: durationSeconds!, generationMode: model.capabilities?.generationModes?.[0] });
  if (!(Number.isFinite(cost) && cost > 0)) throw new Error(`「${step.title}」的当前参数没有有效报价。`);
  return cost;
}

export function terminalSteps(plan: ExecutionPlan): PlanStep[] {
  const depended = new Set(plan.steps.flatMap((s) => s.dependsOn));
  return plan.steps.filter((s) => !depended.has(s.id));
}

const FORMAT_LABELS = { docx: 'Word 文档', md: 'Markdown 文档', txt: '文本文档', json: 'JSON 文件' } as const;

export function expectedDeliverables(plan: ExecutionPlan): { label: string; count: number }[] {
  const counts = new Map<string, number>();
  const add = (label: string, n: number) => counts.set(label, (counts.get(label) ?? 0) + n);
  for (const step of terminalSteps(plan)) {
    if (step.type === 'text') add(FORMAT_LABELS[step.format ?? 'md'], 1);
    else if (step.type === 'video') add('视频', 1);
    else if (step.type === 'image') add('图片', step.count ?? 1);
    else add('图片', (step.rows ?? 3) * (step.columns ?? 3));
  }
  return [...counts].map(([label, count]) => ({ label, count }));
}

export function usesActualUsage(steps: readonly PlanStep[], models: readonly CatalogModel[]): boolean {
  return steps.some((s) => s.type === 'video' && models.find((m) => m.id === s.model)?.billingMode === 'actual_usage');
}

interface GraphNode {
  id: string;
  data: Record<string, unknown>;
}
interface GraphEdge {
  source: string;
  target: string;
  data?: { kind?: string };
}

export function deliveryTargetsOf(nodes: readonly GraphNode[], edges: readonly GraphEdge[], nodeId: string): DeliveryTarget[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const targets: DeliveryTarget[] = [];
  for (const edge of edges) {
    if (edge.source !== nodeId || edge.data?.kind !== 'artifact') continue;
    const node = byId.get(edge.target);
    if (!node || (node.data.kind !== 'folder' && node.data.kind !== 'delivery')) continue;
    targets.push({ id: node.id, path: String(node.data.targetDir ?? ''), version: Number(node.data.version ?? 1) });
  }
  return targets;
}
