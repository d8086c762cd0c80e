import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CanvasNode } from '../nodes';
import type { WorkflowRun, WorkflowStep } from './record';
import { workflowSummaryView } from './summary';
import { WorkflowSummaryPanel } from './WorkflowSummaryPanel';

afterEach(() => cleanup());

const node = (id: string, type: string, data: Record<string, unknown> = {}): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data });
const run = (steps: WorkflowStep[], extra: Partial<WorkflowRun> = {}): WorkflowRun => ({ groupId: '__all__', name: '全部工作流', startedAt: 0, stopped: false, steps, ...extra });

describe('the workflow summary', () => {
  it.each<[string, WorkflowRun, string, string]>([
    ['a running run', run([{ id: 'a', state: 'running', phase: '' }]), '运行中', 'run'],
    ['a stopped run with running steps', run([{ id: 'a', state: 'running', phase: '' }], { stopped: true }), '等待已提交任务结束', 'run'],
    ['a finished run with a failed and an unknown step', run([{ id: 'a', state: 'failed', phase: 'x' }, { id: 'b', state: 'unknown', phase: 'y' }], { finishedAt: 5 }), '待确认', 'danger'],
    ['a finished run with a blocked step', run([{ id: 'a', state: 'blocked', phase: 'x' }], { finishedAt: 5 }), '部分未完成', 'warn'],
    ['a finished stopped run', run([{ id: 'a', state: 'stopped', phase: 'x' }], { finishedAt: 5, stopped: true }), '已停止后续运行', 'ok'],
    ['a finished run', run([{ id: 'a', state: 'succeeded', phase: 'x' }], { finishedAt: 5 }), '已完成', 'ok'],
  ])('%s', (_name, r, status, tone) => {
    const view = workflowSummaryView(r, [], 10_000);
    expect([view.status, view.tone]).toEqual([status, tone]);
  });

  it('shows durations, labels, the running phase label and the counts', () => {
    const view = workflowSummaryView(
      run([
        { id: 'node-aaaaaa', state: 'failed', phase: '执行失败', startedAt: 1000, finishedAt: 1500 },
        { id: 'node-bbbbbb', state: 'succeeded', phase: 'ok', startedAt: 1000, finishedAt: 62_000 },
        { id: 'node-cccccc', state: 'running', phase: '准备运行', startedAt: 60_000 },
        { id: 'gone00', state: 'waiting', phase: '等待上游' },
      ]),
      [node('node-aaaaaa', 'generate'), node('node-bbbbbb', 'helpwrite'), node('node-cccccc', 'helpwrite', { status: 'running' })],
      70_500,
    );
    expect(view.rows.map((r) => [r.label, r.phase, r.duration, r.error])).toEqual([
      ['生成图片 · aaaaaa', '', '', '执行失败'],
      ['帮写 · bbbbbb', 'ok', '61秒', ''],
      ['帮写 · cccccc', '写词中', '10秒', ''],
      ['节点 · gone00', '等待上游', '', ''],
    ]);
    expect(view.meta).toBe('70秒 · 完成 1/4 · 运行 1 · 等待 1');
    expect(view.chips).toEqual([{ state: 'failed', text: '失败 1' }]);
  });

  it('a stopped run disables its stop button; the panel collapses to head and meter', () => {
    const onStop = vi.fn();
    render(<WorkflowSummaryPanel run={run([{ id: 'a', state: 'running', phase: '' }], { stopped: true })} nodes={[]} onStop={onStop} now={() => 0} />);
    expect(screen.getByRole('region', { name: '工作流运行摘要' }).getAttribute('data-tone')).toBe('run');
    expect((screen.getByRole('button', { name: '停止后续运行' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('已提交的任务继续处理')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '收起运行摘要' }));
    expect(screen.queryByRole('button', { name: '停止后续运行' })).toBeNull();
    expect(screen.getByRole('progressbar', { name: '运行进度' }).getAttribute('aria-valuemax')).toBe('1');
  });

  it('a finished run with failures offers retry and close', () => {
    const onContinue = vi.fn();
    const onClose = vi.fn();
    render(<WorkflowSummaryPanel run={run([{ id: 'a', state: 'failed', phase: 'x' }], { finishedAt: 1 })} nodes={[]} onContinue={onContinue} onClose={onClose} now={() => 0} />);
    fireEvent.click(screen.getByRole('button', { name: '重试失败并继续' }));
    fireEvent.click(screen.getByRole('button', { name: '关闭' }));
    expect([onContinue.mock.calls.length, onClose.mock.calls.length]).toEqual([1, 1]);
    expect((screen.getByRole('button', { name: '定位当前节点' }) as HTMLButtonElement).disabled).toBe(true);
  });
});
