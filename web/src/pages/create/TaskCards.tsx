import { memo, useEffect, useState, useSyncExternalStore } from 'react';
import { Button, Spinner } from '../../components/Button';
import { Icon } from '../../components/Icon';
import { ResultImage } from '../../components/ResultMedia';
import type { TaskTracker } from '../../app/tasks/tracker';
import { elapsedSeconds, isEndedStatus } from '../../generation/status';
import { failureText, type TaskDetail } from '../../app/tasks/schedule';
import type { HistoryRecord } from '../../app/workspace/document';
import type { DownloadRetry } from '../../app/workspace/document';

export const STATUS_LABELS: Record<string, string> = {
  queued: '排队中',
  running: '生成中',
  succeeded: '已完成',
  failed: '失败',
  pending_confirmation: '待确认',
  download_retrying: '下载重试中',
  download_failed: '下载失败',
};

export const taskStatusLabel = (status: string) => STATUS_LABELS[status] ?? status;

export interface TaskCardContext {
  tracker: TaskTracker;
  total: number;
  pollMessage: string;
  retries: ReadonlyMap<string, DownloadRetry>;
  record(taskId: string): HistoryRecord | undefined;
  toAssetUrl(path: string): string;
  onOpen(taskId: string, index: number, src: string, fallback: string, label: string, prompt: string): void;
  onRetryDownload(taskId: string): void;
  /** Counts renders for the benchmark. */
  onRender?(taskId: string): void;
}

function useTask(tracker: TaskTracker, id: string): TaskDetail | undefined {
  return useSyncExternalStore(
    (l) => tracker.subscribeTask(id, l),
    () => tracker.getTask(id),
  );
}

function Elapsed({ task }: { task: TaskDetail }) {
  const [now, setNow] = useState(() => Date.now());
  const ended = isEndedStatus(task.status) || task.status === 'pending_confirmation';
  useEffect(() => {
    if (ended) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [ended]);
  const s = elapsedSeconds(task, now);
  return s && s > 0 ? <span className="create-task-elapsed">{s}s</span> : null;
}

export const TaskCard = memo(function TaskCard({ id, index, ctx }: { id: string; index: number; ctx: TaskCardContext }) {
  const task = useTask(ctx.tracker, id);
  ctx.onRender?.(id);
  const retry = ctx.retries.get(id);
  const status = task ? (task.status === 'succeeded' && retry ? (retry.paused ? 'download_failed' : 'download_retrying') : task.status) : '';
  const label = `任务 ${index + 1}/${ctx.total}`;
  let body;
  if (!task) {
    body = (
      <div className="create-task-progress" data-paused={ctx.pollMessage ? 'true' : undefined}>
        <span className="progress-bar indeterminate" />
        <span>{ctx.pollMessage || '正在获取任务状态'}</span>
      </div>
    );
  } else if (status === 'download_failed') {
    body = (
      <div className="create-task-error">
        <strong>结果下载失败</strong>
        <span>{retry?.error}</span>
        <Button kind="secondary" onClick={() => ctx.onRetryDownload(id)}>
          重试下载
        </Button>
      </div>
    );
  } else if (status === 'download_retrying') {
    body = (
      <div className="create-task-progress">
        <span className="progress-bar indeterminate" />
        <span>下载重试中</span>
      </div>
    );
  } else if (task.status === 'queued' || task.status === 'running') {
    body = (
      <div className="create-task-progress">
        <span className="progress-bar indeterminate" />
        <span>{ctx.pollMessage || taskStatusLabel(task.status)}</span>
      </div>
    );
  } else if (task.status === 'succeeded') {
    const record = ctx.record(id);
    const result = Array.isArray(record?.results) ? (record.results as { index: number; localPath?: string; url?: string }[])[0] : undefined;
    const item = task.items.find((i) => i.status === 'succeeded');
    const local = result?.localPath ? ctx.toAssetUrl(result.localPath) : '';
    const remote = result?.url ?? item?.resultUrl ?? '';
    const open = () => ctx.onOpen(id, index, local, remote, `任务 ${index + 1} · ${task.model}`, task.prompt);
    body = (
      <div className="create-task-result" onDoubleClick={open}>
        <ResultImage src={local || remote} fallbackSrc={remote} alt={label} />
        <button type="button" className="button ghost create-task-zoom" aria-label={`放大查看任务 ${index + 1}`} onClick={open}>
          <Icon name="search" />
        </button>
      </div>
    );
  } else if (task.status === 'failed') {
    const text = failureText(task.items[0]?.failureReason);
    body = (
      <div className="create-task-error" title={text}>
        {text}
      </div>
    );
  } else if (task.status === 'pending_confirmation') {
    body = <div className="create-task-pending">结果确认中，图币暂未结算</div>;
  }
  return (
    <article className="create-task-card" data-task-id={id} data-status={status || 'unknown'}>
      <header>
        <span className="create-task-label">{label}</span>
        {status ? <span className="create-task-status">{taskStatusLabel(status)}</span> : <Spinner />}
        {task ? <Elapsed task={task} /> : null}
      </header>
      {body}
    </article>
  );
});
