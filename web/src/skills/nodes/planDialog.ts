// The rules of the plan dialog: when a plan may change, the estimate, the
// budget field, the advanced JSON text and the step summaries.

import { defaultImageSize, type CatalogModel } from '../../components/catalog';
import { messageOf } from '../../platform/errors';
import { checkExecutionPlan, type ExecutionPlan, type PlanStep, type SkillRun } from '../documents';

export const planEditable = (run: SkillRun): boolean => !run.startedAt && run.steps.every((s) => s.status === 'waiting');

export function planEstimate(plan: ExecutionPlan, estimate: (step: PlanStep) => number): { credits: number } | { error: string } {
  let credits = 0;
  try {
    for (const step of plan.steps) credits += estimate(step);
  } catch (error) {
    return { error: messageOf(error) };
  }
  return { credits };
}

/** The budget field's value, or null when invalid; an empty field is invalid but shows no message. */
export function readBudget(text: string, reserved: number): { value: number | null; message: string } {
  if (!text.trim()) return { value: null, message: '' };
  const value = Number(text);
  if (!Number.isFinite(value) || value < 0 || value < reserved) return { value: null, message: '预算须为有效金额，且不能低于已预留金额。' };
  return { value, message: '' };
}

export const budgetWarning = (budget: number | null, estimate: number | null): string =>
  budget !== null && estimate !== null && budget < estimate ? '预算低于预计消耗，额度用完后将停止后续媒体生成。' : '';

/** An edit of the advanced JSON: the plan it becomes, or why it does not take effect. */
export function readPlanJson(text: string): { plan: ExecutionPlan } | { error: string } {
  try {
    return { plan: checkExecutionPlan(JSON.parse(text)) };
  } catch (error) {
    return { error: `JSON 尚未生效：${messageOf(error)}` };
  }
}

/** The plan to save: checked, with every step titled and instructed. */
export function planToSave(plan: ExecutionPlan): ExecutionPlan {
  const checked = checkExecutionPlan(plan);
  if (checked.steps.some((s) => !s.title.trim() || !s.instruction.trim())) throw new Error('请填写每步标题与指令');
  return checked;
}

const TOOL_LABELS = { text: '文字', image: '图片', video: '视频', split: '切图' } as const;
const FORMAT_LABELS = { md: 'Markdown', txt: '纯文本', docx: 'Word', json: 'JSON' } as const;
export const STEP_STATUS_LABELS: Record<string, string> = {
  waiting: '待执行',
  running: '执行中',
  succeeded: '已完成',
  failed: '失败',
  unknown: '待确认',
  blocked: '上游未完成',
  stopped: '已暂停',
};

export function stepSummary(step: PlanStep, artifactCount: number): { tool: string; summary: string } {
  const aspect = step.aspect ? ` · ${step.aspect}` : '';
  const summary =
    step.type === 'image'
      ? `${step.count ?? 1} 张${aspect}`
      : step.type === 'video'
        ? `${step.durationSeconds ?? 5} 秒${aspect}`
        : step.type === 'split'
          ? `${step.rows ?? 3} 行 × ${step.columns ?? 3} 列`
          : FORMAT_LABELS[step.format ?? 'md'];
  return { tool: TOOL_LABELS[step.type], summary: summary + (artifactCount ? ` · ${artifactCount} 个文件` : '') };
}

/** The step opened first: the first that failed, is unknown or blocked, else the first. */
export function firstOpenStep(run: SkillRun): string {
  return run.steps.find((s) => s.status === 'failed' || s.status === 'unknown' || s.status === 'blocked')?.id ?? run.plan?.steps[0]?.id ?? '';
}

// ---------------------------------------------------------------- the step editor's choices

export interface Choice {
  value: string;
  label: string;
  disabled?: boolean;
}

export const FORMAT_CHOICES: readonly Choice[] = [
  { value: 'md', label: 'Markdown' },
  { value: 'txt', label: '纯文本' },
  { value: 'docx', label: 'Word 文档（纯正文）' },
  { value: 'json', label: 'JSON' },
];

export const numberChoices = (from: number, to: number, unit = ''): Choice[] =>
  Array.from({ length: to - from + 1 }, (_, i) => ({ value: String(from + i), label: `${from + i}${unit}` }));

const modelName = (model: CatalogModel) => model.name || model.shortName || model.id;

/** The enabled models a media step may use: those of its own type. */
export const stepModels = (step: PlanStep, models: readonly CatalogModel[]): CatalogModel[] =>
  models.filter((m) => m.status === 'enabled' && (m.mediaType ?? 'image') === step.type);

/** The model choice: a placeholder while none is set, and the step's own model even when it is no longer offered. */
export function modelChoices(step: PlanStep, models: readonly CatalogModel[]): Choice[] {
  const own = stepModels(step, models);
  const offered = own.map((m) => ({ value: m.id, label: modelName(m) }));
  if (!step.model) return [{ value: '', label: '选择模型', disabled: true }, ...offered];
  if (!own.some((m) => m.id === step.model)) return [{ value: step.model, label: `不可用：${step.model}`, disabled: true }, ...offered];
  return offered;
}

const aspectValues = (model: CatalogModel | undefined): string[] => (model?.aspects?.length ? model.aspects : (model?.capabilities?.aspectRatios ?? []));

function resolutionValues(model: CatalogModel | undefined, type: PlanStep['type']): string[] {
  const sizes = model?.imageSizes ?? [];
  if (type === 'image' && model && sizes.length) {
    const first = defaultImageSize(model);
    return [first, ...sizes.filter((s) => s !== first)];
  }
  return model?.capabilities?.resolutions ?? [];
}

/** "模型默认", then the step's current value, then the model's other values. */
function valueChoices(current: string | undefined, values: readonly string[]): Choice[] {
  const listed: string[] = [];
  for (const v of [current, ...values]) if (v && !listed.includes(v)) listed.push(v);
  return [{ value: '', label: '模型默认' }, ...listed.map((v) => ({ value: v, label: v }))];
}

export interface MediaChoices {
  model: CatalogModel | undefined;
  models: Choice[];
  aspects: Choice[];
  resolutions: Choice[];
  /** The model's durations, or null when any whole second from 1 to 60 goes. */
  durations: Choice[] | null;
}

export function mediaChoices(step: PlanStep, models: readonly CatalogModel[]): MediaChoices {
  const model = stepModels(step, models).find((m) => m.id === step.model);
  const listed = model?.capabilities?.durationsSeconds ?? [];
  const durations = listed.length ? [...new Set([...(step.durationSeconds ? [step.durationSeconds] : []), ...listed])].map((n) => ({ value: String(n), label: `${n} 秒` })) : null;
  return {
    model,
    models: modelChoices(step, models),
    aspects: valueChoices(step.aspect, aspectValues(model)),
    resolutions: valueChoices(step.resolution, resolutionValues(model, step.type)),
    durations,
  };
}

/** The step with `key` set, or without it for an empty value. */
export function withValue<K extends keyof PlanStep>(step: PlanStep, key: K, value: PlanStep[K] | '' | undefined): PlanStep {
  const next = { ...step };
  if (value === undefined || value === '') delete next[key];
  else next[key] = value as PlanStep[K];
  return next;
}

/** A newly chosen model brings its first aspect, resolution and, for video, duration (5 seconds when it lists none). */
export function withModel(step: PlanStep, model: CatalogModel): PlanStep {
  let next = withValue(step, 'model', model.id);
  next = withValue(next, 'aspect', aspectValues(model)[0]);
  next = withValue(next, 'resolution', resolutionValues(model, step.type)[0]);
  if (step.type === 'video') next.durationSeconds = model.capabilities?.durationsSeconds?.[0] ?? 5;
  return next;
}

/** "依赖：" with the titles the step waits for, and " · 参考图：" with those whose pictures it takes. */
export function stepRelations(step: PlanStep, plan: ExecutionPlan): string {
  const titles = (ids: readonly string[]) => ids.map((d) => plan.steps.find((s) => s.id === d)?.title ?? d).join('、');
  const refs = step.referenceStepIds ?? [];
  return `依赖：${titles(step.dependsOn) || '本次输入'}${refs.length ? ` · 参考图：${titles(refs)}` : ''}`;
}
