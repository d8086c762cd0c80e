import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { CanvasNode } from '../nodes';
import type { RunBatch } from '../runs/batches';
import { BatchStatusPanel } from './BatchStatusPanel';
import { CanvasFloatPanel } from './CanvasFloatPanel';

afterEach(() => cleanup());
const n = (id: string, type: string, data: Record<string, unknown>): CanvasNode => ({ id, type, position: { x: 0, y: 0 }, data });
const batch = (type: RunBatch['type'], nodeIds: string[], extra: Partial<RunBatch> = {}): RunBatch => ({ id: 'b1', type, nodeIds, startedAt: 0, ...extra });

function panel(b: RunBatch, nodes: CanvasNode[]) {
  const props = { onLocate: vi.fn(), onRetry: vi.fn(), onDismiss: vi.fn() };
  render(<BatchStatusPanel batch={b} nodes={nodes} taskStates={new Map()} {...props} />);
  return props;
}

describe('run panels', () => {
  it('a float panel meter is determinate only with a total, its width held to 100 %', () => {
    const { container, rerender } = render(<CanvasFloatPanel title="t" status="s" tone="ok" label="l" completed={5} total={4} />);
    const meter = screen.getByRole('progressbar', { name: '运行进度' });
    expect(meter.getAttribute('aria-valuemax')).toBe('4');
    expect((meter.firstChild as HTMLElement).style.width).toBe('100%');
    rerender(<CanvasFloatPanel title="t" status="s" tone="run" label="l" meta={null} />);
    expect(meter.getAttribute('data-indeterminate')).toBe('true');
    expect(container.querySelector('.canvas-float__meta')).toBeNull();
  });

  it('a batch whose nodes were all deleted has ended, lists them as removed and can be dismissed', () => {
    const props = panel(batch('generate', ['a', 'b']), []);
    expect(screen.getByRole('region', { name: '生图批次状态' }).getAttribute('data-tone')).toBe('ok');
    screen.getByText('已结束');
    screen.getByText('已移除 2');
    fireEvent.click(screen.getByRole('button', { name: '收起本批次状态' }));
    expect(props.onDismiss).toHaveBeenCalledWith('b1');
  });

  it('an active batch cannot be dismissed', () => {
    panel(batch('helpwrite', ['h']), [n('h', 'helpwrite', { status: 'running' })]);
    screen.getByText('执行中');
    expect(screen.queryByRole('button', { name: '收起本批次状态' })).toBeNull();
  });

  it('a help-write batch separates request, save and stale failures and retries the failed and the unknown ones', () => {
    const nodes = [
      n('f', 'helpwrite', { status: 'failed', errorText: 'x' }),
      n('s', 'helpwrite', { status: 'save_failed', errorText: 'x' }),
      n('t', 'helpwrite', { status: 'stale', errorText: 'x' }),
      n('u', 'helpwrite', { status: 'unknown' }),
    ];
    const props = panel(batch('helpwrite', ['f', 's', 't', 'u']), nodes);
    expect(screen.getByRole('region', { name: '帮写批次状态' }).getAttribute('data-tone')).toBe('danger');
    for (const text of ['请求失败 1', '保存失败 1', '结果过期 1', '待确认 1']) screen.getByText(text);
    fireEvent.click(screen.getByText('保存失败 1'));
    expect(props.onLocate).toHaveBeenCalledWith(['s']);
    fireEvent.click(screen.getByRole('button', { name: '重试失败（3）' }));
    expect(props.onRetry).toHaveBeenCalledWith(['f', 's', 't']);
    fireEvent.click(screen.getByRole('button', { name: '确认并重试未知结果…' }));
    expect(props.onRetry).toHaveBeenLastCalledWith(['u']);
  });

  it('a generate node with an unconfirmed submission counts as waiting but offers no unknown retry', () => {
    panel(batch('generate', ['g'], { unconfirmedNodeIds: ['g'] }), [n('g', 'generate', { status: 'queued' })]);
    screen.getByText('需处理');
    screen.getByText('待确认 1');
    expect(screen.queryByRole('button', { name: '确认并重试未知结果…' })).toBeNull();
  });
});
