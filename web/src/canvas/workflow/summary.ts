// The texts of the workflow run summary, from the run and the nodes.

import type { CanvasNode } from '../nodes';
import { stepPhaseLabel } from './planning';
import type { StepState, WorkflowRun } from './record';
import type { FloatTone } from '../runPanels/CanvasFloatPanel';

export type SummaryTone = FloatTone;

const KIND_LABELS: Record<string, string> = { helpwrite: '帮写', generate: '生成图片', video: '生成视频', model3d: '3D白模' };

export interface SummaryRow {
  id: string;
  state: StepState;
  label: string;
  /** Small text beside the label (none for a failed step). */
  phase: string;
  /** "{s}秒", or empty. */
  duration: string;
  /** The failure text of a failed step. */
  error: string;
}

export interface SummaryView {
  title: string;
  status: string;
  tone: SummaryTone;
  completed: number;
  total: number;
  meta: string;
  rows: SummaryRow[];
  chips: { state: StepState; text: string }[];
  running: string[];
  canRetry: boolean;
  finished: boolean;
  stopped: boolean;
}

const seconds = (from: number, to: number) => Math.max(0, Math.floor((to - from) / 1000));

export function stepLabel(id: string, node: CanvasNode | undefined): string {
  return `${node ? (KIND_LABELS[node.type] ?? '节点') : '节点'} · ${id.slice(-6)}`;
}

export function workflowSummaryView(run: WorkflowRun, nodes: readonly CanvasNode[], now: number): SummaryView {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const count = (state: StepState) => run.steps.filter((s) => s.state === state).length;
  const finished = run.finishedAt !== undefined;
  const succeeded = count('succeeded');
  const running = count('running');
  const waiting = count('waiting');
  const failed = count('failed');
  const blocked = count('blocked');
  const unknown = count('unknown');
  const status = finished
    ? unknown > 0
      ? '待确认'
      : failed + blocked > 0
        ? '部分未完成'
        : run.stopped
          ? '已停止后续运行'
          : '已完成'
    : run.stopped
      ? '等待已提交任务结束'
      : '运行中';
  const tone: SummaryTone = !finished ? 'run' : failed > 0 ? 'danger' : unknown + blocked > 0 ? 'warn' : 'ok';
  const total = run.steps.length;
  const rows = run.steps.map((step): SummaryRow => {
    const node = byId.get(step.id);
    const end = step.finishedAt ?? now;
    const secs = step.startedAt !== undefined ? seconds(step.startedAt, end) : null;
    const failedStep = step.state === 'failed';
    return {
      id: step.id,
      state: step.state,
      label: stepLabel(step.id, node),
      phase: failedStep ? '' : step.state === 'running' ? stepPhaseLabel(node, step.phase) : step.phase,
      duration: secs === null || (failedStep && end - step.startedAt! < 1000) ? '' : `${secs}秒`,
      error: failedStep ? step.phase : '',
    };
  });
  const chips = ([['failed', '失败', failed], ['blocked', '阻塞', blocked], ['unknown', '待确认', unknown]] as [StepState, string, number][])
    .filter(([, , n]) => n > 0)
    .map(([state, word, n]) => ({ state, text: `${word} ${n}` }));
  return {
    title: run.name,
    status,
    tone,
    completed: succeeded,
    total,
    meta: `${seconds(run.startedAt, run.finishedAt ?? now)}秒 · 完成 ${succeeded}/${total} · 运行 ${running} · 等待 ${waiting}`,
    rows,
    chips,
    running: run.steps.filter((s) => s.state === 'running').map((s) => s.id),
    canRetry: failed + blocked > 0,
    finished,
    stopped: run.stopped,
  };
}
