import { useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { AppServices } from '../../app/AppRoot';
import type { HistoryRecord } from '../../app/workspace/document';
import { ActionMenu, type ActionMenuItem } from '../../components/ActionMenu';
import { EmptyState } from '../../components/Button';
import { LearningCard, LearningEntry, LearningPanel, useLearning } from './learning/LearningTools';
import { DEFAULT_FILTERS, PAGE_SIZE, nextShownCount, filterHistory, historyBadge, recordMediaType, relativeTime, type HistoryChip } from './records';

const CHIPS: { id: HistoryChip; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'pending', label: '待回存' },
  { id: 'failed', label: '失败' },
];

const text = (v: unknown) => (typeof v === 'string' ? v : '');

/** Removes records, tombstoning their source tasks so they are never recorded again. */
function removeRecords(services: AppServices, keep: (r: HistoryRecord) => boolean, discardBackup: boolean): void {
  services.workspace.update((held) => {
    const gone = held.history.filter((r) => !keep(r));
    const tombstones = new Set(held.deletedHistoryTaskIds);
    for (const r of gone) if (r.sourceTaskId) tombstones.add(r.sourceTaskId);
    return {
      history: held.history.filter(keep),
      deletedHistoryTaskIds: tombstones,
      ...(discardBackup ? { historyCleanupBackup: [], historyCleanupQueueIds: [], historyCleanupAddedTombstones: [] } : {}),
    };
  });
}

export function HistoryPage({ services }: { services: AppServices }) {
  const { workspace, platform, controller, clock } = services;
  const view = useSyncExternalStore(workspace.subscribe, workspace.getState);
  const records = view.held?.history ?? [];
  const [query, setQuery] = useState('');
  const [chip, setChip] = useState<HistoryChip>('all');
  const [shown, setShown] = useState(PAGE_SIZE);
  const sentinel = useRef<HTMLDivElement>(null);
  const now = clock.now();
  const filtered = useMemo(() => filterHistory(records, query, chip, DEFAULT_FILTERS, now), [records, query, chip, now]);
  const failed = records.filter((r) => r.status === 'failed').length;
  const learning = useLearning(services);

  useEffect(() => setShown(PAGE_SIZE), [query, chip]);
  // More cards once the user scrolls near the end (not on layout alone).
  useEffect(() => {
    const frame = sentinel.current?.closest('.page-frame');
    if (!frame) return;
    const onScroll = () => {
      const distance = frame.scrollHeight - frame.scrollTop - frame.clientHeight;
      setShown((n) => nextShownCount(n, filtered.length, distance));
    };
    // A frame that cannot scroll yet would never grow: fill it first.
    if (frame.scrollHeight <= frame.clientHeight) setShown((n) => nextShownCount(n, filtered.length, 0));
    frame.addEventListener('scroll', onScroll, { passive: true });
    return () => frame.removeEventListener('scroll', onScroll);
  }, [filtered.length, shown]);

  const clearFailed = async () => {
    const ok = await platform.dialogs.confirm(
      `将删除 ${failed} 条失败的本地生图历史记录。成功案例、已生成的图片、Eagle 文件、队列任务和云端数据均不受影响。`,
      { title: '清除失败案例', okLabel: '清除', cancelLabel: '取消' },
    );
    if (!ok) return;
    removeRecords(services, (r) => r.status !== 'failed', false);
    controller.notify('success', `已清除 ${failed} 条失败案例。`);
  };
  const clearAll = async () => {
    const n = records.length;
    const ok = await platform.dialogs.confirm(
      `将一次性删除全部 ${n} 条本地生图历史记录，且无法恢复。已生成的图片文件、Eagle 文件、队列任务和云端数据均不受影响。`,
      { title: '清除所有历史', okLabel: '全部清除', cancelLabel: '取消' },
    );
    if (!ok) return;
    removeRecords(services, () => false, true);
    learning.controller.end();
    controller.notify('success', `已清除全部 ${n} 条生图历史。`);
  };

  const manage: ActionMenuItem[] = [
    ...(failed > 0 ? [{ label: `清除失败案例（${failed}）`, action: () => void clearFailed() }] : []),
    { label: `清除全部历史（${records.length}）`, danger: true, disabled: records.length === 0, action: () => void clearAll() },
  ];

  return (
    <section className="history-page" aria-label="生图历史">
      <div className="history-toolbar">
        <input type="search" aria-label="搜索历史作品" placeholder="搜索需求、提示词或规范" value={query} onChange={(e) => setQuery(e.target.value)} />
        <LearningEntry learning={learning} />
        {learning.on ? null : (
          <ActionMenu label="管理历史" items={manage}>
            管理历史
          </ActionMenu>
        )}
      </div>
      <div className="segmented history-chips" role="group" aria-label="历史状态">
        {CHIPS.map((c) => (
          <button key={c.id} type="button" aria-pressed={chip === c.id} className={chip === c.id ? 'active' : ''} onClick={() => setChip(c.id)}>
            {c.label}
          </button>
        ))}
      </div>
      <LearningPanel learning={learning} />
      {records.length === 0 ? (
        <EmptyState icon="history" title="还没有生图记录" text="完成一次生成后，结果会保存在这里。" />
      ) : filtered.length === 0 ? (
        <EmptyState icon="history" title="没有匹配的生图记录" text="尝试清除搜索词或切换筛选条件。" />
      ) : (
        <ul className="history-grid" aria-label="生图记录">
          {filtered.slice(0, shown).map((r) => learning.on ? <LearningCard key={r.id} learning={learning} record={r} toAssetUrl={(p) => platform.toAssetUrl(p)} /> : (
            <li key={r.id} className="history-card">
              <span className="status">{historyBadge(r)}</span>
              {r.excellent === true ? <span className="status success">已入选</span> : null}
              <p className="history-card-text">{text(r.brief) || text(r.prompt)}</p>
              <p className="history-card-meta">
                {`${text(r.standardName)} · v${Number(r.standardVersion) || 0} · ${text(r.aspect)} · ${
                  recordMediaType(r) === 'video' ? '视频' : `${Array.isArray(r.results) ? r.results.length : 0} 张`
                } · ${relativeTime(r.createdAt, now)}`}
              </p>
            </li>
          ))}
        </ul>
      )}
      <div ref={sentinel} className="history-sentinel" aria-hidden="true" />
    </section>
  );
}
