// One batch of help-write or image generation nodes: its progress, the
// nodes needing attention (each count locates them), retries, and a close
// button once nothing of it runs any more.
import { Icon } from '../../components/Icon';
import type { CanvasNode } from '../nodes';
import { batchNodesInState, batchNodeState, countBatchStates, type RunBatch, type TaskStates } from '../runs/batches';
import { CanvasFloatPanel, type FloatTone } from './CanvasFloatPanel';
import './runPanels.css';

export interface BatchStatusPanelProps {
  batch: RunBatch;
  nodes: readonly CanvasNode[];
  taskStates?: TaskStates;
  onLocate(ids: string[]): void;
  onRetry(ids: string[]): void;
  onDismiss(id: string): void;
}

export interface BatchSummary {
  kind: string;
  active: boolean;
  status: string;
  tone: FloatTone;
  counts: ReturnType<typeof countBatchStates>;
  requestFailed: string[];
  saveFailed: string[];
  stale: string[];
  unknown: string[];
  unknownHelpWrites: string[];
  failed: string[];
}

export function batchSummary(batch: RunBatch, nodes: readonly CanvasNode[], taskStates?: TaskStates): BatchSummary {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const counts = countBatchStates(batch, byId, taskStates);
  const active = counts.queued + counts.running > 0;
  const failed = batchNodesInState(batch, byId, 'failed', taskStates);
  const helpWrite = (status: string) =>
    batch.nodeIds.filter((id) => byId.get(id)?.type === 'helpwrite' && byId.get(id)?.data.status === status);
  const saveFailed = helpWrite('save_failed');
  const stale = helpWrite('stale');
  const requestFailed = failed.filter((id) => !saveFailed.includes(id) && !stale.includes(id));
  const unknown = batch.nodeIds.filter((id) => batchNodeState(batch, byId.get(id), taskStates) === 'unknown');
  return {
    kind: batch.type === 'helpwrite' ? '帮写' : '生图',
    active,
    status: active ? '执行中' : counts.failed > 0 || counts.unknown > 0 ? '需处理' : '已结束',
    tone: active ? 'run' : counts.failed > 0 ? 'danger' : counts.unknown > 0 ? 'warn' : 'ok',
    counts,
    requestFailed,
    saveFailed,
    stale,
    unknown,
    unknownHelpWrites: batchNodesInState(batch, byId, 'unknown', taskStates),
    failed,
  };
}

export function BatchStatusPanel({ batch, nodes, taskStates, onLocate, onRetry, onDismiss }: BatchStatusPanelProps) {
  const s = batchSummary(batch, nodes, taskStates);
  const c = s.counts;
  const issue = (label: string, ids: string[], title?: string) =>
    ids.length > 0 ? (
      <button type="button" className="canvas-batch-issue" title={title ?? label} onClick={() => onLocate(ids)}>
        {label}
      </button>
    ) : null;
  return (
    <CanvasFloatPanel
      className="canvas-batch-feedback"
      label={`${s.kind}批次状态`}
      title={`${s.kind} · ${c.total} 个节点`}
      status={s.status}
      tone={s.tone}
      completed={c.succeeded}
      total={c.total}
      tools={
        s.active ? null : (
          <button type="button" className="canvas-float__tool" aria-label="收起本批次状态" title="收起本批次状态" onClick={() => onDismiss(batch.id)}>
            <Icon name="close" size={14} />
          </button>
        )
      }
      meta={
        <span className="canvas-batch-counts">
          {(
            [
              ['运行中', c.running],
              ['排队', c.queued],
              ['完成', c.succeeded],
            ] as const
          ).map(([word, n]) => (
            <span key={word} {...(n === 0 ? { 'data-zero': 'true' } : {})}>
              <b>{n}</b> {word}
            </span>
          ))}
        </span>
      }
      footer={
        s.failed.length > 0 || s.unknownHelpWrites.length > 0 ? (
          <>
            {s.failed.length > 0 ? (
              <button type="button" className="button primary" onClick={() => onRetry(s.failed)}>
                重试失败（{s.failed.length}）
              </button>
            ) : null}
            {s.unknownHelpWrites.length > 0 ? (
              <button type="button" className="button secondary" onClick={() => onRetry(s.unknownHelpWrites)}>
                确认并重试未知结果…
              </button>
            ) : null}
          </>
        ) : undefined
      }
    >
      {s.requestFailed.length + s.saveFailed.length + s.stale.length + s.unknown.length + c.removed > 0 ? (
        <div className="canvas-batch-issues">
          {issue(`${batch.type === 'helpwrite' ? '请求失败' : '失败'} ${s.requestFailed.length}`, s.requestFailed, '选中并定位失败节点')}
          {issue(`保存失败 ${s.saveFailed.length}`, s.saveFailed)}
          {issue(`结果过期 ${s.stale.length}`, s.stale)}
          {issue(`待确认 ${s.unknown.length}`, s.unknown)}
          {c.removed > 0 ? <span>已移除 {c.removed}</span> : null}
        </div>
      ) : null}
    </CanvasFloatPanel>
  );
}
