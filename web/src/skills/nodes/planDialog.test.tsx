import { fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { cleanup } from '@testing-library/react';
import { run } from '../testRecords';
import type { CatalogModel } from '../../components/catalog';
import type { PlanStep } from '../documents';
import { budgetWarning, mediaChoices, planEstimate, planToSave, readBudget, readPlanJson, stepRelations, stepSummary, withModel } from './planDialog';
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

const MODELS: CatalogModel[] = [
  { id: 'img-a', name: '图像 A', mediaType: 'image', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['1K', '2K', '4K'] },
  { id: 'img-b', name: '图像 B', mediaType: 'image', status: 'enabled', capabilities: { aspectRatios: ['16:9'], resolutions: ['720p'] } },
  { id: 'vid-a', name: '视频 A', mediaType: 'video', status: 'enabled', billingMode: 'actual_usage', capabilities: { aspectRatios: ['9:16', '16:9'], resolutions: ['1080p', '720p'], durationsSeconds: [4, 8] } },
  { id: 'vid-b', name: '视频 B', mediaType: 'video', status: 'enabled', capabilities: { resolutions: ['480p'] } },
  { id: 'img-off', name: '停用', mediaType: 'image', status: 'disabled' },
];
const labels = (choices: { label: string }[]) => choices.map((c) => c.label);
const imageStep: PlanStep = { id: 'p', title: '主图', type: 'image', instruction: '画', dependsOn: [] };

describe('plan step choices', () => {
  it.each([
    ['no model yet', {}, ['选择模型', '图像 A', '图像 B']],
    ['a model no longer offered', { model: 'img-off' }, ['不可用：img-off', '图像 A', '图像 B']],
    ['an offered model', { model: 'img-b' }, ['图像 A', '图像 B']],
  ] as const)('the model choice with %s', (_, change, expected) => {
    expect(labels(mediaChoices({ ...imageStep, ...change }, MODELS).models)).toEqual(expected);
  });

  it('orders aspects and resolutions: model default, the step\'s value, then the model\'s others with the default size first', () => {
    const chosen = mediaChoices({ ...imageStep, model: 'img-a', aspect: '3:4', resolution: '4K' }, MODELS);
    expect(labels(chosen.aspects)).toEqual(['模型默认', '3:4', '1:1']);
    expect(labels(chosen.resolutions)).toEqual(['模型默认', '4K', '2K', '1K']);
    const fallback = mediaChoices({ ...imageStep, model: 'img-b' }, MODELS);
    expect([labels(fallback.aspects), labels(fallback.resolutions)]).toEqual([['模型默认', '16:9'], ['模型默认', '720p']]);
    const video = mediaChoices({ ...imageStep, type: 'video', model: 'vid-a', durationSeconds: 6 }, MODELS);
    expect([labels(video.models), labels(video.durations ?? []), mediaChoices({ ...imageStep, type: 'video', model: 'vid-b' }, MODELS).durations]).toEqual([['视频 A', '视频 B'], ['6 秒', '4 秒', '8 秒'], null]);
  });

  it('a chosen model brings its first values, and a video model listing no durations 5 seconds', () => {
    expect(withModel({ ...imageStep, model: 'img-b', aspect: '16:9', resolution: '720p' }, MODELS[0]!)).toEqual({ ...imageStep, model: 'img-a', aspect: '1:1', resolution: '2K' });
    expect(withModel({ ...imageStep, type: 'video', model: 'vid-a', aspect: '9:16', resolution: '1080p', durationSeconds: 8 }, MODELS[3]!)).toEqual({ ...imageStep, type: 'video', model: 'vid-b', resolution: '480p', durationSeconds: 5 });
  });

  it('names dependencies and reference steps by their titles', () => {
    const plan = { title: 'p', summary: '', steps: [{ ...imageStep, id: 'a', title: '底图' }, { ...imageStep, id: 'b', title: '细节', dependsOn: ['a'], referenceStepIds: ['a'] }] };
    expect([stepRelations(plan.steps[0]!, plan), stepRelations(plan.steps[1]!, plan)]).toEqual(['依赖：本次输入', '依赖：底图 · 参考图：底图']);
  });
});

describe('SkillPlanDialog', () => {
  const choose = (field: string, option: string) => {
    fireEvent.click(screen.getByRole('button', { name: field }));
    fireEvent.click(screen.getByRole('option', { name: option }));
  };
  const props = () => ({ models: MODELS, estimate: () => 0, onSavePlan: vi.fn(async () => undefined), onUpdateBudget: vi.fn(async () => undefined), onRerun: vi.fn(async () => undefined), onClose: vi.fn() });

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

  it('an image step\'s model and count chosen in the editor are in the saved plan', async () => {
    const p = props();
    const media = run('r', { budgetCredits: 1 });
    media.plan!.steps[1] = { ...media.plan!.steps[1]!, model: 'img-a', aspect: '1:1', resolution: '2K' };
    render(<SkillPlanDialog run={media} {...p} />);
    fireEvent.click(screen.getByRole('button', { name: /^2\. 主图/ }));
    choose('模型', '图像 B');
    choose('图片数量', '3');
    expect(screen.getByRole('button', { name: /^2\. 主图/ }).textContent).toContain('3 张 · 16:9');
    expect((screen.getByLabelText('完整计划 JSON') as HTMLTextAreaElement).value).toContain('"model": "img-b"');
    fireEvent.click(screen.getByRole('button', { name: '保存计划与预算' }));
    await vi.waitFor(() => expect(p.onSavePlan).toHaveBeenCalled());
    const [saved, budget] = p.onSavePlan.mock.calls[0] as unknown as [{ steps: PlanStep[] }, number];
    expect([saved.steps[1], budget]).toEqual([{ ...media.plan!.steps[1], model: 'img-b', aspect: '16:9', resolution: '720p', count: 3 }, 1]);
  });

  it('text and split steps take their format and grid; a video step on an actual-usage model says how it is billed', () => {
    const p = props();
    const plan = {
      title: 'p',
      summary: '',
      steps: [
        { id: 't', title: '文案', type: 'text' as const, instruction: 'i', dependsOn: [] },
        { id: 's', title: '切图', type: 'split' as const, instruction: 'i', dependsOn: [] },
        { id: 'v', title: '短片', type: 'video' as const, instruction: 'i', dependsOn: [], model: 'vid-b', durationSeconds: 5 },
      ],
    };
    const steps = plan.steps.map((s) => ({ id: s.id, status: 'waiting' as const, artifacts: [] }));
    render(<SkillPlanDialog run={run('r', { plan, steps, budgetCredits: 1 })} {...p} />);
    choose('文档格式', 'Word 文档（纯正文）');
    expect(screen.getByRole('button', { name: /^1\. 文案/ }).textContent).toContain('Word');
    fireEvent.click(screen.getByRole('button', { name: /^2\. 切图/ }));
    choose('切分行数', '2');
    choose('切分列数', '4');
    expect(screen.getByRole('button', { name: /^2\. 切图/ }).textContent).toContain('2 行 × 4 列');
    fireEvent.click(screen.getByRole('button', { name: /^3\. 短片/ }));
    const seconds = screen.getByLabelText('视频时长（秒）');
    fireEvent.change(seconds, { target: { value: '61' } });
    expect(screen.getByRole('button', { name: /^3\. 短片/ }).textContent).toContain('5 秒');
    fireEvent.change(seconds, { target: { value: '12' } });
    expect(screen.getByRole('button', { name: /^3\. 短片/ }).textContent).toContain('12 秒');
    expect(screen.queryByText(/视频按平台实际用量结算/)).toBeNull();
    choose('模型', '视频 A');
    expect(screen.getByText(/视频按平台实际用量结算，多退少补。/)).toBeTruthy();
    expect((screen.getByRole('button', { name: '视频时长（秒）' }) as HTMLElement).textContent).toContain('4 秒');
  });
});
