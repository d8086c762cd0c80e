import { act, cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { useSyncExternalStore } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import type { StandardRecord } from '../../standards/records';
import { CANCELLED_NOTICE, LearningController } from './controller';
import type { LearningRecord } from './learning';
import { LEARNED_AT, learningRecord, learningStandard } from './testFixtures';
import { LearningCard, LearningEntry, LearningPanel, type Learning } from './LearningTools';

afterEach(() => cleanup());

const standard = (id: string, name: string, status = 'active') => learningStandard(id, name, ['白底'], { status });
const record = (id: string, extra: Partial<LearningRecord> = {}) =>
  learningRecord(id, { prompt: undefined, standardName: '电商主图', standardId: 'std-a', results: [{ index: 0, url: `https://dl.example.net/${id}.png`, localPath: '' }], ...extra });

function mount(records: LearningRecord[], standards: StandardRecord[], replies: unknown[] = []) {
  const notices: string[] = [];
  const controller = new LearningController({
    records: () => records,
    standards: () => standards,
    analyze: async () => replies.shift() ?? { summary: '总结', suggestions: [] },
    changeStandards: async () => {},
    notify: (_kind, text) => notices.push(text),
    now: () => LEARNED_AT,
  });
  function Page() {
    const state = useSyncExternalStore(controller.subscribe, controller.getState);
    const learning: Learning = { controller, state, on: state.on, analyzing: state.phase === 'analyzing', standards };
    return (
      <>
        <LearningEntry learning={learning} />
        <LearningPanel learning={learning} />
        {state.on ? (
          <ul>
            {records.map((r) => (
              <LearningCard key={r.id} learning={learning} record={r} toAssetUrl={(p) => `asset://localhost/${p}`} />
            ))}
          </ul>
        ) : null}
      </>
    );
  }
  render(<Page />);
  return { controller, notices };
}

const box = (brief: string) => screen.getByRole('checkbox', { name: `选择作品：${brief}` });

describe('the learning cards and bar', () => {
  it('cards toggle by click, Enter and Space; an ineligible card cannot be chosen; the bar counts and notes the limit', () => {
    const records = ['1', '2', '3', '4', '5'].map((id) => record(id));
    records.push(record('f', { status: 'failed' }));
    mount(records, [standard('std-a', '电商主图')]);
    fireEvent.click(screen.getByRole('button', { name: '从作品提炼规范' }));
    expect(screen.getByRole('status').textContent).toContain('请选择要提炼规范的作品');
    const bar = screen.getByRole('region', { name: '从作品提炼规范' });
    expect(within(bar).getByRole('button', { name: '开始学习' })).toHaveProperty('disabled', true);

    fireEvent.click(box('需求 1'));
    fireEvent.keyDown(box('需求 2'), { key: 'Enter' });
    fireEvent.keyDown(box('需求 3'), { key: ' ' });
    fireEvent.click(box('需求 f'));
    expect(box('需求 f').getAttribute('aria-disabled')).toBe('true');
    expect(['1', '2', '3', 'f'].map((id) => box(`需求 ${id}`).getAttribute('aria-checked'))).toEqual(['true', 'true', 'true', 'false']);
    expect(bar.textContent).toContain('已选 3 / 4');
    expect(bar.textContent).toContain('仅使用有本地图片的已完成记录');

    fireEvent.click(box('需求 4'));
    fireEvent.click(box('需求 5'));
    expect(bar.textContent).toContain('已达上限，可取消已选图片后重新选择');
    expect(screen.getByRole('status').textContent).toContain('单次最多选择 4 张优秀作品');
    expect(box('需求 5').getAttribute('aria-checked')).toBe('false');

    fireEvent.click(within(bar).getByRole('button', { name: '取消' }));
    expect(screen.queryByRole('checkbox')).toBeNull();
    expect(screen.getByRole('button', { name: '从作品提炼规范' })).toBeTruthy();
  });
});

describe('the dialogs', () => {
  it('"选择目标规范" lists the orphan groups, needs a choice, and closing it cancels with the notice', async () => {
    const { notices } = mount([record('1', { standardId: '', standardName: '早已删除' })], [standard('std-a', '电商主图'), standard('std-x', '归档', 'archived')]);
    fireEvent.click(screen.getByRole('button', { name: '从作品提炼规范' }));
    fireEvent.click(box('需求 1'));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '开始学习' })));
    const dialog = screen.getByRole('dialog', { name: '选择目标规范' });
    expect(screen.queryByRole('region', { name: '从作品提炼规范' })).toBeNull();
    expect(within(dialog).getByRole('group', { name: '未关联规范的图片' }).textContent).toContain('早已删除（1 张）');
    expect(within(dialog).getByRole('button', { name: '继续分析' })).toHaveProperty('disabled', true);
    fireEvent.click(within(dialog).getByRole('button', { name: '关闭编辑窗口' }));
    expect(notices).toEqual([CANCELLED_NOTICE]);
    expect(document.activeElement).toBe(screen.getByRole('button', { name: '从作品提炼规范' }));
  });

  it('"规范提炼建议" shows failed groups with their error and edits the suggestion lines', async () => {
    const records = [record('1'), record('2', { standardId: 'std-b', standardName: '海报', brief: '' })];
    const { controller } = mount(records, [standard('std-a', '电商主图'), standard('std-b', '海报')], [
      { summary: '', suggestions: [] },
      { summary: '标题醒目', suggestions: ['标题字号足够大'], notes: '留白充足' },
    ]);
    fireEvent.click(screen.getByRole('button', { name: '从作品提炼规范' }));
    fireEvent.click(box('需求 1'));
    fireEvent.click(box(''));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: '开始学习' })));
    const dialog = screen.getByRole('dialog', { name: '规范提炼建议' });
    expect(dialog.textContent).toContain('部分规范组分析完成（失败组仅显示错误），请确认后写入规范');
    expect(dialog.textContent).toContain('新增规则，不自动删除已有规则；请检查冲突。');
    expect(within(dialog).getByRole('alert').textContent).toBe('分析失败：AI 返回数据不完整，未包含有效分析结果。');
    const poster = within(dialog).getByRole('region', { name: '海报' });
    expect(poster.textContent).toContain('未记录创作需求');
    expect(poster.textContent).toContain('留白充足');
    fireEvent.click(within(poster).getByRole('button', { name: '+ 添加规则' }));
    fireEvent.change(within(poster).getByRole('textbox', { name: '海报建议规则 2' }), { target: { value: '背景保持纯色' } });
    fireEvent.click(within(poster).getAllByRole('button', { name: '删除此条' })[0]!);
    expect(controller.getState().edits).toEqual([[], ['背景保持纯色']]);
    expect(within(poster).getByRole('textbox', { name: '海报建议规则 1' })).toHaveProperty('value', '背景保持纯色');
  });
});
