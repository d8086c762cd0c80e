import { useMemo, useState } from 'react';
import type { HistoryRecord } from '../../app/workspace/document';
import { readGenerationSnapshot } from '../../generation/snapshot';
import type { CatalogModel } from '../../components/catalog';
import { ModalDialog } from '../../components/ModalDialog';
import { Select } from '../../components/Select';
import { text } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { buildContinuationPlan, type ContinuationPlan } from './continuation';

export const NEW_PROJECT = '__new';

export interface ProjectChoice {
  id: string;
  name: string;
}

export interface HistoryContinuationDialogProps {
  record: HistoryRecord;
  projects: readonly ProjectChoice[];
  currentProjectId: string | null;
  models: readonly CatalogModel[];
  /** Measures and stacks the plan's image nodes. */
  prepare(plan: ContinuationPlan): Promise<ContinuationPlan>;
  apply(target: string, plan: ContinuationPlan): Promise<void>;
  onClose(): void;
}

type Built = { plan: ContinuationPlan; error: null } | { plan: null; error: string };

export function HistoryContinuationDialog({ record, projects, currentProjectId, models, prepare, apply, onClose }: HistoryContinuationDialogProps) {
  const snapshot = useMemo(() => readGenerationSnapshot(record.generation), [record]);
  const recordProject = text(record.projectId);
  const listed = (id: string | null) => Boolean(id) && projects.some((p) => p.id === id);
  const [target, setTarget] = useState(() => (listed(recordProject) ? recordProject : listed(currentProjectId) ? currentProjectId! : NEW_PROJECT));
  const [modelId, setModelId] = useState(() => (snapshot && models.some((m) => m.id === snapshot.model) ? snapshot.model : (models[0]?.id ?? '')));
  const [restore, setRestore] = useState(true);
  const [busy, setBusy] = useState(false);
  const [applyError, setApplyError] = useState('');

  const built = useMemo<Built>(() => {
    try {
      return { plan: buildContinuationPlan(record, models, modelId, restore), error: null };
    } catch (error) {
      return { plan: null, error: messageOf(error) };
    }
  }, [record, models, modelId, restore]);

  const referencePaths = snapshot?.referencePaths ?? [];
  const generator = built.plan?.nodes[0];
  const references = built.plan ? built.plan.nodes.length - 1 : 0;
  const close = () => {
    if (!busy) onClose();
  };
  const submit = async () => {
    if (!built.plan || busy) return;
    setBusy(true);
    setApplyError('');
    try {
      await apply(target, await prepare(built.plan));
      onClose();
    } catch (error) {
      setApplyError(messageOf(error));
      setBusy(false);
    }
  };
  const alert = applyError || built.error;

  return (
    <ModalDialog
      title="基于此方案继续"
      onClose={close}
      className="history-continuation-dialog"
      footer={
        <>
          <button type="button" className="button secondary" disabled={busy} onClick={close}>
            取消
          </button>
          <button type="button" className="button primary" disabled={!built.plan || busy} aria-busy={busy || undefined} onClick={() => void submit()}>
            {busy ? '正在建立…' : '建立待编辑方案'}
          </button>
        </>
      }
    >
      <p>恢复当时保存的文字与参数，在目标项目建立新方案。确认后可继续编辑，再手动生成。</p>
      <div className="history-continuation-field">
        <span>目标项目</span>
        <Select aria-label="续作目标项目" value={target} disabled={busy} onChange={(e) => setTarget(e.target.value)}>
          {projects.map((p) => (
            <option key={p.id} value={p.id}>
              {p.name || p.id}
            </option>
          ))}
          <option value={NEW_PROJECT}>新建续作项目</option>
        </Select>
      </div>
      {recordProject && !listed(recordProject) ? <p className="history-continuation-warning">原项目已不在当前项目列表，请确认目标项目。</p> : null}
      <div className="history-continuation-field">
        <span>生成模型</span>
        <Select aria-label="续作生成模型" value={modelId} disabled={busy} onChange={(e) => setModelId(e.target.value)}>
          {models.map((m) => (
            <option key={m.id} value={m.id}>
              {m.name || m.shortName || m.id}
            </option>
          ))}
        </Select>
      </div>
      {referencePaths.length > 0 ? (
        <label className="history-reference-choice">
          <input type="checkbox" checked={restore} disabled={busy} onChange={(e) => setRestore(e.target.checked)} />
          {`恢复原参考素材（${referencePaths.length} 张）`}
        </label>
      ) : null}
      {built.plan && generator ? (
        <>
          <dl className="history-continuation-facts">
            <div>
              <dt>画幅 / 分辨率</dt>
              <dd>{`${text(generator.data.aspect) || '未记录'} / ${text(generator.data.resolution) || '无需指定'}`}</dd>
            </div>
            <div>
              <dt>参考素材</dt>
              <dd>{`${references} 张`}</dd>
            </div>
          </dl>
          <ul className="history-continuation-warnings">
            {built.plan.warnings.map((w, i) => (
              <li key={i}>{w}</li>
            ))}
          </ul>
        </>
      ) : null}
      {alert ? (
        <p className="history-continuation-warning" role="alert">
          {alert}
        </p>
      ) : null}
      <p className="history-continuation-note">参考文件将在建立方案前检查。原文件缺失时，可取消恢复参考素材后继续。</p>
    </ModalDialog>
  );
}
