// The plan dialog: the run's plan step by step, its advanced JSON, the media
// budget and the expected cost. A plan changes only before the run started;
// after that only the budget does.

import { useMemo, useState } from 'react';
import { Button } from '../../components/Button';
import type { CatalogModel } from '../../components/catalog';
import { ModalDialog } from '../../components/ModalDialog';
import { formatCredits } from '../../components/format';
import { messageOf } from '../../platform/errors';
import { stripRetryable } from '../stepExecution';
import type { ExecutionPlan, PlanStep, SkillRun } from '../documents';
import { usesActualUsage } from '../runner/planValues';
import { PlanStepEditor } from './PlanStepEditor';
import { budgetWarning, firstOpenStep, planEditable, planEstimate, planToSave, readBudget, readPlanJson, STEP_STATUS_LABELS, stepRelations, stepSummary } from './planDialog';

export interface SkillPlanDialogProps {
  run: SkillRun;
  /** The enabled image and video models of the catalogue. */
  models: readonly CatalogModel[];
  estimate(step: PlanStep): number;
  onSavePlan(plan: ExecutionPlan, budget: number): Promise<void>;
  onUpdateBudget(budget: number): Promise<void>;
  onRerun(stepId: string): Promise<void>;
  onClose(): void;
}

export function SkillPlanDialog({ run, models, estimate, onSavePlan, onUpdateBudget, onRerun, onClose }: SkillPlanDialogProps) {
  const editable = planEditable(run);
  const [plan, setPlan] = useState<ExecutionPlan>(() => structuredClone(run.plan!));
  const [jsonText, setJsonText] = useState(() => JSON.stringify(run.plan, null, 2));
  const [jsonError, setJsonError] = useState('');
  const [budgetText, setBudgetText] = useState(run.budgetCredits === undefined ? '' : String(run.budgetCredits));
  const [open, setOpen] = useState(() => firstOpenStep(run));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const reserved = run.spentCredits ?? 0;
  const cost = useMemo(() => (jsonError ? { error: '请先修正高级 JSON' } : planEstimate(plan, estimate)), [plan, estimate, jsonError]);
  const budget = readBudget(budgetText, reserved);
  const credits = 'credits' in cost ? cost.credits : null;

  const replace = (next: ExecutionPlan) => {
    setPlan(next);
    setJsonText(JSON.stringify(next, null, 2));
    setJsonError('');
    setError('');
  };
  const editStep = (next: PlanStep) => replace({ ...plan, steps: plan.steps.map((s) => (s.id === next.id ? next : s)) });

  const save = async () => {
    if (budget.value === null) return;
    setSaving(true);
    setError('');
    try {
      if (editable) await onSavePlan(planToSave(plan), budget.value);
      else await onUpdateBudget(budget.value);
      onClose();
    } catch (failure) {
      setError(messageOf(failure));
    } finally {
      setSaving(false);
    }
  };

  const blocked = saving || budget.value === null || (editable && (Boolean(jsonError) || 'error' in cost));
  return (
    <ModalDialog title="执行计划" className="skill-plan-dialog" onClose={onClose}>
      <p className="skill-plan-overview">
        <strong>{plan.title}</strong> {`${plan.steps.length} 个步骤 · ${editable ? '点击步骤检查内容与参数' : '计划已固定，可查看结果或调整预算'}`}
      </p>
      <ol className="skill-plan-steps">
        {plan.steps.map((step, index) => {
          const record = run.steps.find((s) => s.id === step.id);
          const { tool, summary } = stepSummary(step, record?.artifacts.length ?? 0);
          const expanded = open === step.id;
          return (
            <li key={step.id}>
              <button type="button" className="skill-plan-step-row" aria-expanded={expanded} autoFocus={index === 0} onClick={() => setOpen(expanded ? '' : step.id)}>
                {`${index + 1}. ${step.title} · ${tool} · ${summary} · ${STEP_STATUS_LABELS[record?.status ?? 'waiting']}`}
              </button>
              {record?.error ? <p className="field-error">{stripRetryable(record.error)}</p> : null}
              {expanded ? (
                <div className="skill-plan-step">
                  <PlanStepEditor step={step} models={models} disabled={!editable || saving} onChange={editStep} />
                  <p className="field-hint">{stepRelations(step, plan)}</p>
                  {record?.artifacts.length ? <p className="skill-plan-artifacts">{record.artifacts.map((a) => a.name).join('、')}</p> : null}
                  {record && ['failed', 'blocked', 'succeeded'].includes(record.status) && run.status !== 'running' ? (
                    <Button kind="secondary" onClick={() => void onRerun(step.id).catch((e: unknown) => setError(messageOf(e)))}>
                      从此步骤新建重跑版本
                    </Button>
                  ) : null}
                </div>
              ) : null}
            </li>
          );
        })}
      </ol>
      <details>
        <summary>高级：完整计划 JSON</summary>
        <div className="field">
          <textarea
            className="skill-plan-json"
            aria-label="完整计划 JSON"
            rows={10}
            value={jsonText}
            readOnly={!editable}
            onChange={(e) => {
              setJsonText(e.target.value);
              const read = readPlanJson(e.target.value);
              if ('plan' in read) {
                setPlan(read.plan);
                setJsonError('');
              } else setJsonError(read.error);
            }}
          />
          {jsonError ? <p className="field-error">{jsonError}</p> : null}
        </div>
      </details>
      <label className="field">
        <span className="field-label">媒体预算（图币）</span>
        <input type="number" min={reserved} step={1} placeholder="设置上限" value={budgetText} onChange={(e) => setBudgetText(e.target.value)} />
      </label>
      {budget.message ? <p className="field-error">{budget.message}</p> : null}
      {budgetWarning(budget.value, credits) ? <p className="field-hint">{budgetWarning(budget.value, credits)}</p> : null}
      {usesActualUsage(plan.steps, models) ? <p className="field-hint">视频按平台实际用量结算，多退少补。预算控制新增任务的预留额度；实际费用可能超出预留，余额不足部分保留待补扣。</p> : null}
      <p className="skill-plan-cost">
        {'error' in cost ? cost.error : <span title={String(cost.credits)}>{`预计媒体消耗 ${formatCredits(cost.credits)} 图币`}</span>}{' '}
        <span title={String(reserved)}>{`已预留 ${formatCredits(reserved)} 图币`}</span>
      </p>
      <details>
        <summary>费用说明</summary>
        <p>文字与规划调用单独记录服务成本；媒体实际扣费以任务账单为准。</p>
      </details>
      {error ? (
        <p className="field-error" role="alert">
          {error}
        </p>
      ) : null}
      <footer className="skill-plan-footer">
        <span>{editable ? '保存后回到画布确认执行' : '已开始的步骤保持原计划'}</span>
        <Button disabled={blocked} onClick={() => void save()}>
          {saving ? '保存中…' : editable ? '保存计划与预算' : '更新预算'}
        </Button>
      </footer>
    </ModalDialog>
  );
}
