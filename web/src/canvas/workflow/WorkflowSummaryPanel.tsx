// The summary of the current workflow run, a floating panel of the canvas's
// run stack: progress, one row per step (locating its node), stop, retry
// and close.
import { useEffect, useState } from 'react';
import { Icon } from '../../components/Icon';
import type { IconName } from '../../components/icons';
import type { CanvasNode } from '../nodes';
import { CanvasFloatPanel } from '../runPanels/CanvasFloatPanel';
import type { WorkflowRun } from './record';
import { workflowSummaryView } from './summary';

const DOT_ICONS: Partial<Record<string, IconName>> = { succeeded: 'check', failed: 'warning', unknown: 'question', blocked: 'minus', stopped: 'minus' };
const STATE_WORDS: Record<string, string> = {
  waiting: '等待', running: '运行中', succeeded: '完成', failed: '失败', unknown: '待确认', blocked: '阻塞', stopped: '已停止',
};

export interface WorkflowSummaryPanelProps {
  run: WorkflowRun;
  nodes: readonly CanvasNode[];
  onStop?: () => void;
  onContinue?: () => void;
  onLocate?: (ids: string[]) => void;
  onClose?: () => void;
  now?: () => number;
}

export function WorkflowSummaryPanel({ run, nodes, onStop, onContinue, onLocate, onClose, now = Date.now }: WorkflowSummaryPanelProps) {
  const [collapsed, setCollapsed] = useState(false);
  const [, setTick] = useState(0);
  const unfinished = run.finishedAt === undefined;
  useEffect(() => {
    if (!unfinished) return;
    const timer = setInterval(() => setTick((t) => t + 1), 1000);
    return () => clearInterval(timer);
  }, [unfinished]);
  const view = workflowSummaryView(run, nodes, now());
  const tools = (
    <button
      type="button"
      className="canvas-float__tool"
      aria-label={collapsed ? '展开运行摘要' : '收起运行摘要'}
      title={collapsed ? '展开' : '收起'}
      onClick={() => setCollapsed((c) => !c)}
    >
      <Icon name={collapsed ? 'chevronUp' : 'chevronDown'} />
    </button>
  );
  return (
    <CanvasFloatPanel
      title={view.title}
      status={view.status}
      tone={view.tone}
      label="工作流运行摘要"
      className="canvas-workflow-summary"
      tools={tools}
      completed={view.completed}
      total={view.total}
      meta={collapsed ? null : view.meta}
      footer={
        collapsed ? undefined : (
          <>
            <button
              type="button"
              className="button primary"
              disabled={view.running.length === 0}
              title={view.running.length === 0 ? '当前没有运行中的节点' : '定位运行中的节点'}
              onClick={() => onLocate?.(view.running)}
            >
              定位当前节点
            </button>
            {onContinue && view.canRetry ? (
              <button type="button" className="button secondary" onClick={onContinue}>
                重试失败并继续
              </button>
            ) : null}
            {view.finished ? (
              onClose ? (
                <button type="button" className="button secondary" onClick={onClose}>
                  关闭
                </button>
              ) : null
            ) : (
              <button type="button" className="button danger" disabled={view.stopped} onClick={onStop}>
                停止后续运行
              </button>
            )}
          </>
        )
      }
    >
      {collapsed ? undefined : (
        <>
          {run.costNote ? <small className="canvas-workflow-summary__note">{run.costNote}</small> : null}
          <div className="canvas-workflow-summary__steps">
            {view.rows.map((row) => (
              <button key={row.id} type="button" className="cws-row" data-state={row.state} aria-label={`定位 ${row.label}`} onClick={() => onLocate?.([row.id])}>
                <span className="cws-dot" aria-label={STATE_WORDS[row.state]}>
                  {DOT_ICONS[row.state] ? <Icon name={DOT_ICONS[row.state]!} size={12} /> : null}
                </span>
                <span className="cws-label">
                  {row.label}
                  {row.phase ? <small>{row.phase}</small> : null}
                </span>
                <span className="cws-time">{row.duration}</span>
                {row.error ? (
                  <span className="cws-error" title={row.error}>
                    {row.error}
                  </span>
                ) : null}
              </button>
            ))}
          </div>
          {view.chips.length > 0 ? (
            <div className="canvas-float__chips">
              {view.chips.map((chip) => (
                <span key={chip.state} data-state={chip.state}>
                  {chip.text}
                </span>
              ))}
            </div>
          ) : null}
          {run.stopped ? <small>已提交的任务继续处理</small> : null}
        </>
      )}
    </CanvasFloatPanel>
  );
}
