import { describe, expect, it } from 'vitest';
import type { CatalogModel } from '../../components/catalog';
import { memoryPreferences } from '../../lib/services';
import { deferred, flush } from '../../testing/fakeHost';

// Each step crosses a few chained saves; let them all settle.
const settle = () => flush(60);
import type { ExecutionPlan, PlanStep, SkillRun } from '../documents';
import type { StepOutcome } from '../stepExecution';
import { run as baseRun } from '../testRecords';
import { expectedDeliverables, resolvePlanModels, stepCost } from './planValues';
import { ACK_KEY, buildRunReport, REPORT_FLUSH_MS, RunReportQueue, scheduleReportFlushes } from './reportQueue';
import { changeBudget, replacePlan, rerunFromStep, retryFailedRun, RunMutations } from './runs';
import { RunScheduler } from './scheduler';

const step = (id: string, dependsOn: string[] = [], extra: Partial<PlanStep> = {}): PlanStep => ({ id, title: id, type: 'text', instruction: 'i', dependsOn, ...extra });

const runOf = (steps: PlanStep[], extra: Partial<SkillRun> = {}): SkillRun =>
  baseRun('r', { plan: { title: 'p', summary: '', steps }, steps: steps.map((s) => ({ id: s.id, status: 'waiting', artifacts: [] })), ...extra });

// The scheduler over an in-memory run, with steps that finish when the test says.
function harness(initial: SkillRun) {
  let current = initial;
  const log: string[] = [];
  const gates = new Map<string, ReturnType<typeof deferred<StepOutcome>>>();
  let allowed = true;
  const mutations = new RunMutations({ read: () => current, save: async (r) => void (current = r), now: () => 'now' });
  const scheduler = new RunScheduler({
    read: () => current,
    mutate: (id, change) => mutations.mutate(id, change),
    execute: (_run, s, resumed) => {
      log.push(`${resumed ? 'resume' : 'start'} ${s.id}`);
      const gate = deferred<StepOutcome>();
      gates.set(s.id, gate);
      return gate.promise;
    },
    canContinue: () => allowed,
    now: () => 'now',
  });
  const finish = async (id: string, outcome: Partial<StepOutcome> = {}) => {
    await settle();
    gates.get(id)!.resolve({ status: 'succeeded', artifacts: [], ...outcome });
    await settle();
  };
  return { scheduler, log, finish, get: () => current, block: () => (allowed = false), mutations };
}

describe('RunScheduler', () => {
  it('runs independent steps two at a time', async () => {
    const h = harness(runOf([step('a'), step('b'), step('c')]));
    const done = h.scheduler.start('r');
    await settle();
    expect(h.log).toEqual(['start a', 'start b']);
    await h.finish('b');
    expect(h.log).toEqual(['start a', 'start b', 'start c']);
    await h.finish('a');
    await h.finish('c');
    await done;
    expect(h.get()).toMatchObject({ status: 'succeeded', startedAt: 'now', finishedAt: 'now' });
  });

  it('blocks the dependants of a failed step and fails the run', async () => {
    const h = harness(runOf([step('a'), step('b', ['a'])]));
    const done = h.scheduler.start('r');
    await h.finish('a', { status: 'failed', error: 'x' });
    await done;
    expect(h.get().steps.map((s) => [s.id, s.status, s.error])).toEqual([
      ['a', 'failed', 'x'],
      ['b', 'blocked', '上游未完成'],
    ]);
    expect(h.get().status).toBe('failed');
  });

  it('stops picking after a stop, lets the step in flight finish, and continues on start', async () => {
    const h = harness(runOf([step('a'), step('b', ['a'])]));
    const done = h.scheduler.start('r');
    await settle();
    h.scheduler.stop('r');
    await h.finish('a');
    await done;
    expect([h.get().status, h.get().steps[1]!.status]).toEqual(['stopped', 'waiting']);
    const again = h.scheduler.start('r');
    await h.finish('b');
    await again;
    expect(h.get().status).toBe('succeeded');
  });

  it('handles resumed steps before any waiting step, and an unknown outcome stops the run', async () => {
    const initial = runOf([step('a'), step('b'), step('c')]);
    initial.steps[2]!.status = 'unknown';
    initial.steps[2]!.error = '待确认';
    const h = harness(initial);
    const done = h.scheduler.start('r');
    await settle();
    expect(h.log).toEqual(['resume c']);
    expect(h.get().steps[2]).toMatchObject({ status: 'running', error: '待确认' });
    await h.finish('c', { status: 'unknown', error: '仍未确认' });
    await done;
    expect(h.log).toEqual(['resume c']);
    expect(h.get().status).toBe('unknown');
  });

  it('turns a thrown failure into an unknown step, and a retryable one into a failed step', async () => {
    const scheduled = (error: string) => {
      let current = runOf([step('a')]);
      const mutations = new RunMutations({ read: () => current, save: async (r) => void (current = r), now: () => 'now' });
      const scheduler = new RunScheduler({
        read: () => current,
        mutate: (id, change) => mutations.mutate(id, change),
        execute: async () => Promise.reject(new Error(error)),
        canContinue: () => true,
        now: () => 'now',
      });
      return scheduler.start('r').then(() => [current.status, current.steps[0]!.status, current.steps[0]!.error]);
    };
    expect(await scheduled('断开')).toEqual(['unknown', 'unknown', '断开']);
    expect(await scheduled('ASSISTANT_RETRYABLE:忙')).toEqual(['failed', 'failed', '忙']);
  });
});

describe('run changes', () => {
  it('reserves budget before a costly step change and refuses what does not fit', async () => {
    let current = runOf([step('a')], { budgetCredits: 10, spentCredits: 4 });
    const mutations = new RunMutations({ read: () => current, save: async (r) => void (current = r), now: () => 'later' });
    await mutations.budgetMutation('r', 'a', { nodeId: 'n1' }, 6);
    expect([current.spentCredits, current.steps[0]!.nodeId, current.revision, current.updatedAt]).toEqual([10, 'n1', 1, 'later']);
    await expect(mutations.budgetMutation('r', 'a', { nodeId: 'n2' }, 0.5)).rejects.toThrow('本次预算不足，已停止新增提交。');
    await mutations.budgetMutation('r', 'a', { idempotencyKey: 'k' });
    expect([current.steps[0]!.nodeId, current.steps[0]!.idempotencyKey, current.revision]).toEqual(['n1', 'k', 2]);
    expect(() => changeBudget(current, 9)).toThrow('媒体预算不能小于已预留金额。');
    expect(() => replacePlan({ ...current, startedAt: 'x' }, current.plan!, 1, false)).toThrow('已经开始的计划不能修改，请新建运行。');
  });

  it('reruns a step with everything after it, and retries only what did not succeed', () => {
    const plan = [step('a'), step('b', ['a']), step('c', ['b']), step('d')];
    const done = runOf(plan, { status: 'failed', error: 'e', finishedAt: 'f' });
    done.steps = done.steps.map((s, i) => ({ ...s, status: i === 2 ? 'failed' : 'succeeded', artifacts: [] }));
    const rerun = rerunFromStep(done, 'b', 'r2', 'now');
    expect(rerun.steps.map((s) => s.status)).toEqual(['succeeded', 'waiting', 'waiting', 'succeeded']);
    expect([rerun.id, rerun.revision, rerun.status, rerun.finishedAt, rerun.error]).toEqual(['r2', 1, 'ready', undefined, 'e']);
    const retried = retryFailedRun(done, 'r3', 'now');
    expect(retried.steps.map((s) => s.status)).toEqual(['succeeded', 'succeeded', 'waiting', 'succeeded']);
    expect(retried.error).toBeUndefined();
    expect(() => rerunFromStep(done, 'z', 'x', 'now')).toThrow('步骤不存在。');
  });
});

describe('plan values', () => {
  const image: CatalogModel = { id: 'img', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['1K', '2K'], prices: [{ quality: '2k', credits: 3 } as never] };
  const video: CatalogModel = {
    id: 'vid',
    status: 'enabled',
    mediaType: 'video',
    capabilities: { aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5, 10] },
    prices: [{ quality: '720p:10', credits: 20 } as never],
  };

  it('fills models and values from the catalogue and prices steps', () => {
    const plan: ExecutionPlan = { title: 't', summary: '', steps: [step('a', [], { type: 'image', count: 2 }), step('v', [], { type: 'video', durationSeconds: 10 })] };
    const resolved = resolvePlanModels(plan, [image, video]);
    expect(resolved.steps.map((s) => [s.model, s.aspect, s.resolution, s.durationSeconds])).toEqual([
      ['img', '1:1', '2K', undefined],
      ['vid', '16:9', '720p', 10],
    ]);
    expect(resolved.steps.map((s) => stepCost(s, [image, video]))).toEqual([6, 20]);
    expect(() => stepCost({ ...resolved.steps[1]!, durationSeconds: 5 }, [image, video])).toThrow('「v」的当前参数没有有效报价。');
    expect(() => stepCost({ ...resolved.steps[0]!, aspect: '9:16' }, [image])).toThrow('「a」的比例、分辨率或时长不在模型支持范围内。');
    expect(() => resolvePlanModels(plan, [image])).toThrow('「v」没有可用的视频模型。');
  });

  it('counts the deliverables of terminal steps', () => {
    const plan: ExecutionPlan = { title: 't', summary: '', steps: [step('a'), step('w', ['a'], { format: 'docx' }), step('i', ['a'], { type: 'image', count: 2 })] };
    expect(expectedDeliverables(plan)).toEqual([
      { label: 'Word 文档', count: 1 },
      { label: '图片', count: 2 },
    ]);
  });
});

describe('RunReportQueue', () => {
  it('reports no brief, prompt, text or path', () => {
    const r = runOf([step('a')], { userBrief: '秘密需求', materialNotes: ['/home/u/x.docx：读不了'] });
    r.steps[0]!.artifacts = [{ id: 'x', name: '卖点', kind: 'text', sourceStepId: 'a', text: '正文', localPath: '/home/u/out.md', taskId: 't1' }];
    const report = buildRunReport(r);
    const text = JSON.stringify(report);
    for (const secret of ['三张主图', '秘密需求', '正文', '/home/u', '按品牌规范']) expect(text).not.toContain(secret);
    expect(report.steps[0]).toEqual({ id: 'a', type: 'text', status: 'waiting', taskIds: ['t1'], title: 'a', artifactCount: 1 });
  });

  it('sends a revision once, across restarts, and keeps failures pending', async () => {
    const prefs = memoryPreferences({ [ACK_KEY]: JSON.stringify({ r: 7, bad: -1 }) });
    const sent: number[] = [];
    const errors: string[] = [];
    let failing = false;
    const queue = new RunReportQueue({
      report: async (p) => {
        if (failing) throw new Error('离线');
        sent.push(p.revision);
      },
      prefs,
      onSyncError: (t) => errors.push(t),
    });
    queue.enqueue(runOf([step('a')], { revision: 7 }));
    await queue.flush();
    expect(sent).toEqual([]);
    failing = true;
    queue.enqueue(runOf([step('a')], { revision: 8 }));
    await queue.flush();
    expect(errors).toEqual(['后台同步待恢复：离线']);
    failing = false;
    await queue.flush();
    expect([sent, errors.at(-1), JSON.parse(prefs.get(ACK_KEY)!)]).toEqual([[8], '', { r: 8 }]);
  });

  it('flushes on its own schedule: the runs at start and on each change, every interval, back online; stopped, none', async () => {
    const sent: number[] = [];
    let failing = true;
    const queue = new RunReportQueue({
      report: async (p) => {
        if (failing) throw new Error('离线');
        sent.push(p.revision);
      },
      prefs: memoryPreferences({}),
      onSyncError: () => undefined,
    });
    let runs: SkillRun[] | undefined = [runOf([step('a')], { revision: 2 })];
    const runListeners = new Set<() => void>();
    const online = new Set<() => void>();
    const timers = new Map<number, { fn: () => void; ms: number }>();
    const stop = scheduleReportFlushes(queue, {
      runs: () => runs,
      subscribeRuns: (l) => (runListeners.add(l), () => void runListeners.delete(l)),
      setInterval: (fn, ms) => (timers.set(1, { fn, ms }), 1),
      clearInterval: (id) => void timers.delete(id as number),
      onOnline: (l) => (online.add(l), () => void online.delete(l)),
    });
    // Only the schedule flushes here: the test never calls flush itself.
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0));
    await settle();
    expect(sent).toEqual([]);
    failing = false;
    await settle();
    expect(sent).toEqual([]);
    expect(timers.get(1)?.ms).toBe(REPORT_FLUSH_MS);
    timers.get(1)!.fn();
    await settle();
    expect(sent).toEqual([2]);
    runs = [runOf([step('a')], { revision: 3 })];
    runListeners.forEach((l) => l());
    await settle();
    expect(sent).toEqual([2, 3]);
    failing = true;
    runs = [runOf([step('a')], { revision: 4 })];
    runListeners.forEach((l) => l());
    await settle();
    failing = false;
    online.forEach((l) => l());
    await settle();
    expect(sent).toEqual([2, 3, 4]);
    stop();
    expect([timers.size, runListeners.size, online.size]).toEqual([0, 0, 0]);
  });
});
