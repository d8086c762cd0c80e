// The rules of the plan dialog: when a plan may change, the estimate, the
// budget field, the advanced JSON text and the step summaries.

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
