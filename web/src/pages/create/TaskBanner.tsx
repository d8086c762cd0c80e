import { useSyncExternalStore } from 'react';
import { Icon } from '../../components/Icon';
import { Spinner } from '../../components/Button';
import type { TaskTracker } from '../../app/tasks/tracker';

/** The frame's task banner: the queue's progress while away from the create page. */
export function TaskBanner({ tracker, onShow }: { tracker: TaskTracker; onShow(): void }) {
  const view = useSyncExternalStore(tracker.subscribe, tracker.getView);
  const summary = view.banner;
  if (!summary || !view.bannerVisible) return null;
  return (
    <div className={summary.className}>
      {summary.icon === 'spinner' ? <Spinner /> : <Icon name={summary.icon === 'check' ? 'check' : summary.icon === 'clock' ? 'clock' : 'warning'} />}
      <span role="status" aria-live="polite">
        {summary.text}
      </span>
      <button type="button" className="button ghost" onClick={onShow}>
        查看任务
      </button>
      <button type="button" className="button ghost" aria-label="隐藏任务提示" title="隐藏任务提示" onClick={() => tracker.dismissBanner()}>
        <Icon name="close" size={14} />
      </button>
    </div>
  );
}
