import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { newFolderData } from '../materials';
import { publishedSkill, run } from '../testRecords';
import { FolderNode, SkillNode, type SkillNodeProps } from './SkillNodes';

afterEach(cleanup);

const noop = () => undefined;

describe('node views', () => {
  it('a skill node without a skill offers the published ones, and a restarted run offers to resume', () => {
    const onChooseSkill = vi.fn();
    const base: SkillNodeProps = {
      id: 'n',
      data: { kind: 'skill', skillId: '', skillVersion: 0, snapshot: null, brief: '', runId: '' },
      run: null,
      publishedSkills: [publishedSkill()],
      running: false,
      busy: false,
      waiting: false,
      localError: '',
      reportsWaiting: false,
      onChooseSkill,
      onUpgrade: noop,
      onAction: noop,
      onOpenBrief: noop,
      onOpenPlan: noop,
      onAskAssistant: noop,
      onOpenLibrary: noop,
    };
    const { rerender } = render(<SkillNode {...base} />);
    fireEvent.change(screen.getByLabelText('选择已发布技能'), { target: { value: 'skill-1' } });
    expect(onChooseSkill).toHaveBeenCalledTimes(1);
    const skill = publishedSkill();
    rerender(<SkillNode {...base} data={{ ...base.data, skillId: skill.id, skillVersion: 1, snapshot: skill.revisions[0]! }} run={run('r', { status: 'running' })} />);
    expect(screen.getByRole('status').textContent).toContain('待恢复');
    expect(screen.getByRole('button', { name: '恢复运行' })).toBeTruthy();
  });

  it('a folder between two skills shows both roles, and a failed delivery offers its retry', () => {
    const onDeliver = vi.fn();
    const edges = [
      { id: 'a', source: 's', target: 'f', data: { kind: 'artifact' } },
      { id: 'b', source: 'f', target: 't', data: { kind: 'skill_input' } },
    ];
    const handlers = { onChooseTarget: noop, onPrepareInput: noop, onOpenFolder: noop, onDeliver, onAddFiles: noop, onOpenDetails: noop };
    render(<FolderNode id="f" data={{ ...newFolderData(), targetDir: '/out', status: 'failed', errorText: '部分文件未保存，可重试保存。' }} edges={edges} busy={false} localError="" {...handlers} />);
    expect(screen.getByText('输出 → 输入')).toBeTruthy();
    expect(screen.getByRole('status').textContent).toBe('需要处理');
    fireEvent.click(screen.getByRole('button', { name: '重试保存' }));
    expect(onDeliver).toHaveBeenCalled();
  });
});

describe('run confirmation', () => {
  it('shows the cost, deliverables, targets and notes, and confirms once not busy', async () => {
    const { SkillRunConfirmation } = await import('./SkillRunConfirmation');
    const onConfirm = vi.fn();
    const confirmation = { runId: 'r', revision: 3, actualUsage: true, credits: 12.34567, targets: [{ id: 'f', path: '/out/交付', version: 2 }], deliverables: [{ label: 'Word 文档', count: 1 }, { label: '图片', count: 2 }], notes: ['a.xlsx：只读取了前 3 个工作表'] };
    const { rerender } = render(<SkillRunConfirmation confirmation={confirmation} busy onCancel={noop} onConfirm={onConfirm} />);
    expect(screen.getByText('媒体预计 12.3457 图币')).toBeTruthy();
    expect(screen.getByText('/out/交付 · 保存版本 v2')).toBeTruthy();
    expect(screen.getByText('图片 2')).toBeTruthy();
    expect(screen.getByText('a.xlsx：只读取了前 3 个工作表')).toBeTruthy();
    expect((screen.getByRole('button', { name: '确认并开始' }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<SkillRunConfirmation confirmation={confirmation} busy={false} onCancel={noop} onConfirm={onConfirm} />);
    fireEvent.click(screen.getByRole('button', { name: '确认并开始' }));
    expect(onConfirm).toHaveBeenCalledTimes(1);
  });
});

describe('brief dialog', () => {
  it('edits the next brief of a planned run and blocks running again while a result is uncertain', async () => {
    const { SkillBriefDialog } = await import('./SkillBriefDialog');
    const onBriefChange = vi.fn();
    const onRunAgain = vi.fn();
    const planned = run('r', { userBrief: '三张主图' });
    const props = { run: planned, brief: '', running: false, busy: false, uncertain: true, onBriefChange, onAskAssistant: noop, onRunAgain, onClose: noop };
    const { rerender } = render(<SkillBriefDialog {...props} />);
    expect(screen.getByText('三张主图')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('下次运行需求'), { target: { value: '五张' } });
    expect(onBriefChange).toHaveBeenCalledWith('五张');
    expect((screen.getByRole('button', { name: '再次运行' }) as HTMLButtonElement).title).toBe('请先查询并核对未知结果');
    rerender(<SkillBriefDialog {...props} uncertain={false} />);
    fireEvent.click(screen.getByRole('button', { name: '再次运行' }));
    expect(onRunAgain).toHaveBeenCalledTimes(1);
  });
});
