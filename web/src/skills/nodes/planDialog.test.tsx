import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { run } from '../testRecords';
import { budgetWarning, planEstimate, planToSave, readBudget, readPlanJson, stepSummary } from './planDialog';
import { SkillPlanDialog } from './SkillPlanDialog';

afterEach(cleanup);

describe('plan dialog rules', () => {
  it.each([
    ['', 0, null, ''],
    ['abc', 0, null, '预算须为有效金额，且不能低于已预留金额。'],
    ['4', 5, null, '预算须为有效金额，且不能低于已预留金额。'],
    ['5', 5, 5, ''],
  ] as const)('budget "%s" with %d reserved', (text, reserved, value, message) => {
    expect(readBudget(text, reserved)).toEqual({ value, message });
  });

  it('sums estimates, reports a step that cannot be priced, and summarises steps', () => {
    const plan = run().plan!;
    expect(planEstimate(plan, (s) => (s.type === 'image' ? 3 : 0))).toEqual({ credits: 3 });
    const unpriced = () => {
      throw new Error('「主图」需要选择可用的图片模型。');
    };
    expect(planEstimate(plan, unpriced)).toEqual({ error: '「主图」需要选择可用的图片模型。' });
    expect(budgetWarning(2, 3)).toBe('预算低于预计消耗，额度用完后将停止后续媒体生成。');
    expect(stepSummary({ ...plan.steps[1]!, count: 2, aspect: '3:4' }, 1)).toEqual({ tool: '图片', summary: '2 张 · 3:4 · 1 个文件' });
    expect(stepSummary({ id: 'x', title: 'x', type: 'split', instruction: '', dependsOn: [], rows: 2 }, 0).summary).toBe('2 行 × 3 列');
    expect(readPlanJson('{"steps": []}')).toEqual({ error: 'JSON 尚未生效：执行步骤数量必须为 1–24' });
    expect(() => planToSave({ ...plan, steps: [{ ...plan.steps[0]!, instruction: ' ' }] })).toThrow('请填写每步标题与指令');
  });
});

describe('SkillPlanDialog', () => {
  const props = () => ({ estimate: () => 0, onSavePlan: vi.fn(async () => undefined), onUpdateBudget: vi.fn(async () => undefined), onRerun: vi.fn(async () => undefined), onClose: vi.fn() });

  it('a started run keeps the steps fixed and saves only the budget, never below the reserved amount', async () => {
    const p = props();
    const started = run('r', { startedAt: 'x', budgetCredits: 10, spentCredits: 6 });
    render(<SkillPlanDialog run={started} {...p} />);
    expect((screen.getByLabelText('步骤标题') as HTMLInputElement).disabled).toBe(true);
    const field = screen.getByLabelText('媒体预算（图币）');
    fireEvent.change(field, { target: { value: '5' } });
    expect((screen.getByRole('button', { name: '更新预算' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(field, { target: { value: '8' } });
    fireEvent.click(screen.getByRole('button', { name: '更新预算' }));
    await vi.waitFor(() => expect(p.onUpdateBudget).toHaveBeenCalledWith(8));
    expect(p.onSavePlan).not.toHaveBeenCalled();
  });

  it('an invalid advanced JSON shows why and blocks saving until fixed', () => {
    const p = props();
    render(<SkillPlanDialog run={run('r', { budgetCredits: 1 })} {...p} />);
    const json = screen.getByLabelText('完整计划 JSON');
    fireEvent.change(json, { target: { value: '{"title":"p","steps":[{"id":"a","title":"a","type":"text","instruction":"i","dependsOn":["a"]}]}' } });
    expect(screen.getByText('JSON 尚未生效：执行计划依赖无效')).toBeTruthy();
    expect((screen.getByRole('button', { name: '保存计划与预算' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.change(json, { target: { value: '{"title":"p","steps":[{"id":"a","title":"a","type":"text","instruction":"i","dependsOn":[]}]}' } });
    expect((screen.getByRole('button', { name: '保存计划与预算' }) as HTMLButtonElement).disabled).toBe(false);
  });
});
