import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { JsonObject } from '../../lib/values';
import { deferred } from '../../testing/fakeHost';
import { createSkillNodePair } from '../nodes/nodeState';
import type { SkillRun } from '../documents';
import { publishedSkill, run } from '../testRecords';
import { SkillCanvasNode, SkillRunnerContext } from './SkillCanvasHost';
import type { ExclusiveOutcome, SkillRunner } from './skillRunner';

afterEach(cleanup);

// The runner as the node meets it, its start held until the test lets it end.
function heldRunner(runs: Record<string, SkillRun> = {}) {
  const outcome = deferred<ExclusiveOutcome>();
  const listeners = new Set<() => void>();
  let busy = false;
  let resets = 0;
  const changed = () => listeners.forEach((l) => l());
  const runner = {
    subscribe: (l: () => void) => (listeners.add(l), () => listeners.delete(l)),
    getVersion: () => Number(busy) + 2 * resets,
    getNodeResetVersion: () => `0:${resets}`,
    getRun: (id: string) => runs[id],
    isRunning: () => false,
    isBusy: () => busy,
    getProgress: () => undefined,
    workspace: null,
    syncError: '',
    plan: () => {
      busy = true;
      changed();
      return outcome.promise.finally(() => {
        busy = false;
        changed();
      });
    },
  } as unknown as SkillRunner;
  const reset = () => {
    resets += 1;
    changed();
  };
  return { runner, outcome, reset };
}

function showNode(runner: SkillRunner) {
  const { nodes } = createSkillNodePair(publishedSkill(), { x: 0, y: 0 });
  const node = nodes[0]!;
  const view = (data: JsonObject) => (
    <SkillRunnerContext.Provider value={runner}>
      <SkillCanvasNode id={node.id} data={data} />
    </SkillRunnerContext.Provider>
  );
  const { rerender } = render(view(node.data));
  return { holdRun: (runId: string) => rerender(view({ ...node.data, runId })) };
}

describe('the skill node\'s start', () => {
  it('says on the node why a start that ended before the run was held failed, and the button is offered again', async () => {
    const { runner, outcome } = heldRunner();
    showNode(runner);
    fireEvent.click(screen.getByRole('button', { name: '开始' }));
    expect(screen.getByRole('button', { name: '正在准备…' })).toHaveProperty('disabled', true);
    await act(async () => outcome.resolve({ ran: true, error: '技能工作区尚未加载，已阻止保存' }));
    expect(screen.getByRole('alert').textContent).toBe('技能工作区尚未加载，已阻止保存');
    expect(screen.getByRole('status').textContent).toBe('待开始');
    expect(screen.getByRole('button', { name: '开始' })).toHaveProperty('disabled', false);
  });

  it('once the node holds the new run, the run\'s own failure is shown', async () => {
    const failed: SkillRun = { ...run(), id: 'r1', status: 'failed', error: '制定计划失败：超时' };
    const { runner, outcome } = heldRunner({ r1: failed });
    const { holdRun } = showNode(runner);
    fireEvent.click(screen.getByRole('button', { name: '开始' }));
    holdRun('r1');
    await act(async () => outcome.resolve({ ran: true, error: '超时' }));
    expect(screen.getByRole('alert').textContent).toBe('制定计划失败：超时');
  });

  it('a failure that arrives after the node was reset is not shown', async () => {
    const { runner, outcome, reset } = heldRunner();
    showNode(runner);
    fireEvent.click(screen.getByRole('button', { name: '开始' }));
    act(() => reset());
    await act(async () => outcome.resolve({ ran: true, error: '材料或本次需求已改变，请重新开始。' }));
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByRole('button', { name: '开始' })).toHaveProperty('disabled', false);
  });
});
