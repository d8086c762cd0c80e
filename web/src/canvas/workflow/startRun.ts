// Starting or continuing a workflow run from the canvas page: the plan, the
// estimate against the balance, and the question before succeeded nodes are
// generated (and charged) again.

import { imagePrice, type CatalogModel } from '../../components/catalog';
import { formatCredits } from '../../components/format';
import { balanceCovers } from '../../pages/create/balance';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { videoPriceText } from '../videoPlan';
import { ALL_GROUP, ALL_NAME, freshRunRecord, groupMembers, mergeContinuation, planWorkflowRun, statusOf } from './planning';
import type { WorkflowRunner } from './runner';

export const NO_RUNNABLE = '没有可运行节点';
export const NO_BALANCE = '云端图币不足，请联系管理员加图币后重试。';
export const RECORD_SAVE_FAILED = '工作流记录保存失败，请重试';
export const RERUN_TITLE = '重新运行全部工作流';

export interface StartRunServices {
  read(): { nodes: readonly CanvasNode[]; edges: readonly CanvasEdge[] };
  runner: Pick<WorkflowRunner, 'start' | 'continue' | 'running' | 'store'>;
  runId(): string;
  now(): number;
  notify(text: string): void;
  confirm(text: string, options: { title: string; kind: 'warning'; okLabel: string; cancelLabel: string }): Promise<boolean>;
  imageModels: readonly CatalogModel[];
  videoModels: readonly CatalogModel[];
  /** The cloud balance; unknown (null or undefined) does not block. */
  balance: number | null | undefined;
  /** The canvas page is still there. */
  alive(): boolean;
  closeMenus?(): void;
}

const num = (value: unknown, fallback: number) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);
const str = (value: unknown) => (typeof value === 'string' ? value : '');

function fedByVideo(nodeId: string, nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): boolean {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  return edges.some((e) => {
    const source = e.target === nodeId ? byId.get(e.source) : undefined;
    return source !== undefined && (source.type === 'video' || (source.type === 'image' && source.data.mediaKind === 'video'));
  });
}

/** The credits the given steps would be charged on submission (unpriced kinds count 0). */
export function estimateCredits(ids: readonly string[], s: Pick<StartRunServices, 'imageModels' | 'videoModels'>, nodes: readonly CanvasNode[], edges: readonly CanvasEdge[]): number {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  let total = 0;
  for (const id of ids) {
    const node = byId.get(id);
    if (node?.type === 'generate') {
      const model = s.imageModels.find((m) => m.id === node.data.model);
      total += imagePrice(model, str(node.data.resolution)) * Math.max(1, Math.round(num(node.data.count, 1)));
    } else if (node?.type === 'video') {
      const model = s.videoModels.find((m) => m.id === node.data.model);
      const params = { resolution: str(node.data.resolution), durationSeconds: num(node.data.durationSeconds, 5), catalogMode: str(node.data.catalogMode) || undefined };
      total += videoPriceText(model, params as never, fedByVideo(id, nodes, edges)).credits;
    }
  }
  return total;
}

export async function startWorkflowRun(s: StartRunServices, groupId: string = ALL_GROUP): Promise<void> {
  const { nodes, edges } = s.read();
  let selection: string[] | null = null;
  let name = ALL_NAME;
  if (groupId !== ALL_GROUP) {
    const group = groupMembers(nodes, groupId);
    if (!group) return;
    selection = group.ids;
    name = group.name;
  }
  const plan = planWorkflowRun(nodes, edges, selection);
  if (plan.dependencies.size === 0) {
    s.notify(NO_RUNNABLE);
    return;
  }
  const fresh = freshRunRecord({ plan, nodes, edges, groupId, name, now: s.now(), runId: s.runId() });
  const current = s.runner.store.getSnapshot();
  const submitting = current ? (mergeContinuation(current, fresh, nodes)?.toSubmit ?? []) : plan.runnable;
  const estimate = estimateCredits(submitting, s, nodes, edges);
  if (!balanceCovers(s.balance ?? null, estimate, 1)) {
    s.notify(NO_BALANCE);
    return;
  }
  if (!current) {
    const byId = new Map(nodes.map((n) => [n.id, n]));
    const again = submitting.filter((id) => statusOf(byId.get(id)) === 'succeeded').length;
    if (again > 0) {
      const ok = await s.confirm(
        `本次将重新生成 ${again} 个已完成节点并再次扣费。已在运行的任务会继续跟踪，不会重复提交。\n预计新提交消耗 ${formatCredits(estimate)} 图币，未报价步骤及动态视频以提交时报价为准。`,
        { title: RERUN_TITLE, kind: 'warning', okLabel: '确认重新运行', cancelLabel: '取消' },
      );
      if (!ok || s.runner.running || !s.alive()) return;
    }
  }
  s.closeMenus?.();
  const failed = () => s.notify(RECORD_SAVE_FAILED);
  if (s.runner.store.getSnapshot()) await s.runner.continue(fresh).catch(failed);
  else s.runner.start(fresh).catch(failed);
}
