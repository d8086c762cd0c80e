// "3D 白模记录": the account's modelling jobs and the white models on this
// computer. It stays mounted (hidden) while the viewer shows one of them.
import { useCallback, useEffect, useRef, useState } from 'react';
import { ModalDialog } from '../components/ModalDialog';
import { Model3dNotice } from '../model3d/Model3dNotice';
import type { Model3dJob } from '../model3d/jobs';
import {
  type JobItem,
  jobStatusLabel,
  LIBRARY_MESSAGES as M,
  LOCAL_PAGE,
  type LocalItem,
  mergePage,
  type Page,
  recordTime,
  type RecordSelection,
  resolveJobAsset,
  type ResolveServices,
  selectionOf,
} from './libraryLogic';

type Tab = 'jobs' | 'local';

export interface Model3dLibraryDialogProps {
  hidden: boolean;
  canAddToCanvas: boolean;
  services: ResolveServices & { toAssetUrl(path: string): string };
  onClose(): void;
  onView(selection: RecordSelection): void;
  onAdd(selection: RecordSelection): void;
  onJobChanged(job: Model3dJob): void;
}

interface ListState<T> {
  items: T[];
  hasMore: boolean;
  offset: number;
  error: string;
}
const emptyList = <T,>(): ListState<T> => ({ items: [], hasMore: false, offset: 0, error: '' });

export function Model3dLibraryDialog(props: Model3dLibraryDialogProps) {
  const { services } = props;
  const [tab, setTab] = useState<Tab>('jobs');
  const [jobs, setJobs] = useState<ListState<JobItem>>(emptyList);
  const [local, setLocal] = useState<ListState<LocalItem>>(emptyList);
  const [loading, setLoading] = useState(false);
  const [message, setMessage] = useState('');
  const [busyId, setBusyId] = useState<string | null>(null);
  const [ending, setEnding] = useState<{ job: JobItem; running: boolean } | null>(null);
  const loads = useRef(0);
  const mounted = useRef(true);
  const localRef = useRef(local);
  localRef.current = local;
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const refresh = useCallback(async () => {
    const load = ++loads.current;
    setLoading(true);
    const [jobPage, localPage] = await Promise.allSettled([
      services.invoke('list_model3d_jobs', { offset: 0 }) as Promise<Page<JobItem>>,
      services.invoke('list_model3d_assets', { offset: 0 }) as Promise<Page<LocalItem>>,
    ]);
    if (!mounted.current || load !== loads.current) return;
    setJobs((old) =>
      jobPage.status === 'fulfilled'
        ? { items: jobPage.value.items ?? [], hasMore: jobPage.value.hasMore === true, offset: (jobPage.value.items ?? []).length, error: '' }
        : { ...old, error: M.jobsFailed },
    );
    setLocal((old) =>
      localPage.status === 'fulfilled'
        ? { items: localPage.value.items ?? [], hasMore: localPage.value.hasMore === true, offset: LOCAL_PAGE, error: '' }
        : { ...old, error: M.localFailed },
    );
    setLoading(false);
  }, [services]);

  useEffect(() => {
    if (!props.hidden) void refresh();
  }, [props.hidden, refresh]);

  const loadMore = async () => {
    const load = loads.current;
    setLoading(true);
    try {
      if (tab === 'jobs') {
        const page = (await services.invoke('list_model3d_jobs', { offset: jobs.offset })) as Page<JobItem>;
        if (!mounted.current || load !== loads.current) return;
        setJobs((old) => ({ items: mergePage(old.items, page.items ?? []), hasMore: page.hasMore === true, offset: old.offset + (page.items ?? []).length, error: '' }));
      } else {
        const page = (await services.invoke('list_model3d_assets', { offset: local.offset })) as Page<LocalItem>;
        if (!mounted.current || load !== loads.current) return;
        setLocal((old) => ({ items: mergePage(old.items, page.items ?? []), hasMore: page.hasMore === true, offset: old.offset + LOCAL_PAGE, error: '' }));
      }
    } catch {
      if (!mounted.current || load !== loads.current) return;
      const fail = <T,>(old: ListState<T>) => ({ ...old, error: M.moreFailed });
      if (tab === 'jobs') setJobs(fail);
      else setLocal(fail);
    } finally {
      if (mounted.current) setLoading(false);
    }
  };

  const running = busyId !== null || ending?.running === true;

  const open = async (id: string, make: () => Promise<RecordSelection>, then: (s: RecordSelection) => void) => {
    if (running) return;
    setBusyId(id);
    setMessage('');
    try {
      const selection = await make();
      if (mounted.current) then(selection);
    } catch {
      if (mounted.current) setMessage(M.openFailed);
    } finally {
      if (mounted.current) setBusyId(null);
    }
  };
  const openJob = (job: JobItem, then: (s: RecordSelection) => void) =>
    open(
      job.id,
      async () => {
        const { selection, rebuilt } = await resolveJobAsset(job, localRef.current.items, services);
        if (rebuilt) setLocal((old) => ({ ...old, items: [rebuilt, ...old.items.filter((item) => item.id !== rebuilt.id)] }));
        return selection;
      },
      then,
    );

  const updateJob = (job: Model3dJob & { recipe?: unknown }) =>
    setJobs((old) => ({
      ...old,
      items: old.items.map((item) => {
        if (item.id !== job.id) return item;
        const title = (job.recipe as { title?: unknown } | undefined)?.title;
        return { ...item, status: job.status, phase: job.phase, errorText: job.errorText, ...(typeof title === 'string' ? { title } : {}) };
      }),
    }));

  const query = async (job: JobItem) => {
    if (running) return;
    setBusyId(job.id);
    try {
      const fresh = (await services.invoke('get_model3d_job', { id: job.id, byRequest: false })) as Model3dJob;
      props.onJobChanged(fresh);
      if (mounted.current) updateJob(fresh);
    } catch {
      if (mounted.current) setMessage(M.queryFailed);
    } finally {
      if (mounted.current) setBusyId(null);
    }
  };

  const end = async () => {
    if (!ending || ending.running) return;
    setEnding({ ...ending, running: true });
    try {
      const job = (await services.invoke('end_model3d_job', { id: ending.job.id })) as Model3dJob;
      props.onJobChanged(job);
      if (mounted.current) updateJob(job);
    } catch {
      if (mounted.current) setMessage(M.endFailed);
    } finally {
      if (mounted.current) setEnding(null);
    }
  };

  if (props.hidden) return null;
  if (ending) {
    return (
      <ModalDialog
        title="结束待核对任务"
        className="model3d-end-dialog"
        onClose={() => !ending.running && setEnding(null)}
        footer={
          <>
            <button type="button" className="button secondary" disabled={ending.running} onClick={() => setEnding(null)}>
              保留任务
            </button>
            <button type="button" className="button danger" disabled={ending.running} onClick={() => void end()}>
              {ending.running ? '正在结束…' : '确认结束'}
            </button>
          </>
        }
      >
        <p>只解除 Lumidra 的任务锁定，不会取消上游处理或退费。已保存的白模会保留。</p>
      </ModalDialog>
    );
  }

  const list = tab === 'jobs' ? jobs : local;
  const addTitle = props.canAddToCanvas ? '加入当前画布' : '请先打开画布项目';
  const preview = (item: LocalItem | undefined) =>
    item?.previewPath ? <img src={services.toAssetUrl(item.previewPath)} alt="" /> : <span className="model3d-cube" aria-hidden="true" />;
  const buttonText = (id: string, text: string) => (busyId === id ? '正在打开…' : text);

  return (
    <ModalDialog title="3D 白模记录" className="model3d-library-dialog" onClose={() => !running && props.onClose()}>
      <div className="model3d-library-toolbar">
        <div className="segmented" role="radiogroup" aria-label="3D记录类型">
          {(['jobs', 'local'] as Tab[]).map((t) => (
            <button key={t} type="button" role="radio" aria-checked={tab === t} className={tab === t ? 'active' : undefined} onClick={() => setTab(t)}>
              {t === 'jobs' ? '生成记录' : '本地白模'}
            </button>
          ))}
        </div>
        <button type="button" className="button secondary" disabled={loading || running} onClick={() => void refresh()}>
          刷新
        </button>
      </div>
      {list.error ? (
        <p className="model3d-library-error" role="alert">
          {list.error}
        </p>
      ) : null}
      {message ? (
        <p className="model3d-library-message" role="status">
          {message}
        </p>
      ) : null}
      <ul className="model3d-records">
        {list.items.length === 0 && !list.error ? (
          <li className="model3d-records-empty">{loading ? '正在读取记录…' : tab === 'jobs' ? '还没有3D生成记录' : '还没有本地白模'}</li>
        ) : null}
        {tab === 'jobs'
          ? jobs.items.map((job) => {
              const own = local.items.find((item) => item.context?.jobId === job.id);
              return (
                <li key={job.id} className={`model3d-record${job.status === 'pending_confirmation' ? ' is-pending' : ''}`}>
                  {preview(own)}
                  <div className="model3d-record-text">
                    <strong>{job.title ?? '3D 白模'}</strong>
                    <span>{jobStatusLabel(job)}</span>
                    <span>{job.modelName ?? ''}</span>
                    <time>{recordTime(job.createdAt)}</time>
                    {job.errorText ? <Model3dNotice key={`${job.id}|${job.status}|${job.errorText}`} status={job.status} errorText={job.errorText} taskNumber={job.id} /> : null}
                  </div>
                  <div className="model3d-record-actions">
                    {job.status === 'succeeded' ? (
                      <>
                        <button type="button" className="button secondary" disabled={running} onClick={() => void openJob(job, props.onView)}>
                          {buttonText(job.id, '查看')}
                        </button>
                        <button type="button" className="button secondary" disabled={running || !props.canAddToCanvas} title={addTitle} onClick={() => void openJob(job, props.onAdd)}>
                          加入画布
                        </button>
                      </>
                    ) : null}
                    {job.status === 'queued' || job.status === 'running' || job.status === 'pending_confirmation' ? (
                      <button type="button" className="button secondary" disabled={running} onClick={() => void query(job)}>
                        查询原任务
                      </button>
                    ) : null}
                    {job.status === 'pending_confirmation' ? (
                      <button type="button" className="button ghost" disabled={running} onClick={() => setEnding({ job, running: false })}>
                        结束任务
                      </button>
                    ) : null}
                  </div>
                </li>
              );
            })
          : local.items.map((item) => (
              <li key={item.id} className="model3d-record">
                {preview(item)}
                <div className="model3d-record-text">
                  <strong>{item.name}</strong>
                  <span>{item.context?.modelName || 'GLB'}</span>
                  <time>{recordTime(item.createdAt)}</time>
                </div>
                <div className="model3d-record-actions">
                  <button type="button" className="button secondary" disabled={running} onClick={() => void open(item.id, async () => selectionOf(item), props.onView)}>
                    {buttonText(item.id, '查看')}
                  </button>
                  <button
                    type="button"
                    className="button secondary"
                    disabled={running || !props.canAddToCanvas}
                    title={addTitle}
                    onClick={() => void open(item.id, async () => selectionOf(item), props.onAdd)}
                  >
                    加入画布
                  </button>
                </div>
              </li>
            ))}
      </ul>
      {list.hasMore ? (
        <button type="button" className="button secondary model3d-more" disabled={loading} onClick={() => void loadMore()}>
          {loading ? '正在读取…' : '加载更多'}
        </button>
      ) : null}
    </ModalDialog>
  );
}
