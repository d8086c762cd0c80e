import { describe, expect, it } from 'vitest';
import type { PlanStep, SkillRun } from './documents';
import { executeStep, extractJsonDocument, retryAssistantCall, RunResetError, splitIntoMessages, TOO_MUCH_TEXT, type StepServices } from './stepExecution';
import { run } from './testRecords';

function ids() {
  let n = 0;
  return () => `id-${++n}`;
}

const quick = () => ({ uuid: ids(), wait: async () => undefined });

describe('retryAssistantCall', () => {
  it.each<[string, string[], string[], boolean]>([
    ['a retryable failure gets a new request id', ['ASSISTANT_RETRYABLE:忙'], ['first', 'id-1'], true],
    ['an interrupted reply keeps the request id', ['助手连接中断，可恢复同一条回复，不会重复提交或扣费。'], ['first', 'first'], true],
    ['a quiet stream keeps it too', ['长时间没有数据'], ['first', 'first'], true],
    ['another failure is not retried', ['网关拒绝'], ['first'], false],
    ['a skipped message is not retried', ['ASSISTANT_RETRYABLE:回复被截断'], ['first'], false],
    ['retries run out', ['ASSISTANT_RETRYABLE:a', 'ASSISTANT_RETRYABLE:b', 'ASSISTANT_RETRYABLE:c'], ['first', 'id-1', 'id-2'], false],
  ])('%s', async (_name, failures, expectedIds, succeeds) => {
    const seen: string[] = [];
    const waits: number[] = [];
    const retries: number[] = [];
    const outcome = retryAssistantCall(
      async (id) => {
        seen.push(id);
        const failure = failures[seen.length - 1];
        if (failure) throw new Error(failure);
        return 'ok';
      },
      { retries: 2, requestId: 'first', skip: (m) => m.includes('截断'), onRetry: (n) => retries.push(n) },
      { uuid: ids(), wait: async (ms) => void waits.push(ms) },
    );
    if (succeeds) await expect(outcome).resolves.toBe('ok');
    else await expect(outcome).rejects.toThrow();
    expect(seen).toEqual(expectedIds);
    expect(waits).toEqual(retries.map((n) => 1500 * n));
  });
});

describe('splitIntoMessages', () => {
  it('cuts long texts into marked pieces of 23,000', () => {
    const messages = splitIntoMessages(['x'.repeat(50_000), ' ', 'short'])!;
    expect(messages.map((m) => m.content.length)).toEqual([23_000 + 15, 23_000 + 15, 4_000 + 15, 5]);
    expect(messages.map((m) => m.content.slice(0, 15))).toEqual(['（第 1/3 段，内容连续）\n', '（第 2/3 段，内容连续）\n', '（第 3/3 段，内容连续）\n', 'short']);
  });

  it.each<[string, string[], number | undefined]>([
    ['nothing but blanks', [' ', ''], undefined],
    ['29 short texts', Array(29).fill('a'), undefined],
    ['more than 75,000 characters', ['x'.repeat(40_000), 'y'.repeat(35_001)], undefined],
    ['more bytes than the limit', ['汉'.repeat(1000)], 2000],
  ])('returns nothing for %s', (_name, texts, limit) => {
    expect(splitIntoMessages(texts, limit)).toBeNull();
  });

  it('accepts exactly 28 messages and 75,000 characters', () => {
    expect(splitIntoMessages(Array(28).fill('a'))).toHaveLength(28);
    expect(splitIntoMessages(['x'.repeat(46_000), 'y'.repeat(29_000)])).toHaveLength(4);
  });
});

describe('extractJsonDocument', () => {
  it.each<[string, string | null]>([
    ['以下是结果：\n```json\n{"a": [1, {"b": "}"}]}\n```', '{"a": [1, {"b": "}"}]}'],
    ['```JSON\n[1,2]```', '[1,2]'],
    ['{"s": "quote \\" and ] bracket"} trailing {"x":1}', '{"s": "quote \\" and ] bracket"}'],
    ['{"a": 1,}', null],
    ['no document', null],
    ['{"open": [1, 2', null],
  ])('%s', (text, expected) => {
    expect(extractJsonDocument(text)).toBe(expected);
  });
});

describe('executeStep', () => {
  const textStep: PlanStep = { id: 's1', title: '卖点', type: 'text', instruction: '写卖点', dependsOn: [] };

  function services(replies: (string | { content?: unknown })[], extra: Partial<StepServices> = {}) {
    const log: string[] = [];
    const keys: [string, string][] = [];
    const requests: { requestId: string; images: string[]; messages: number }[] = [];
    const s: StepServices = {
      ...quick(),
      guard: () => undefined,
      saveStepKey: async (stepId, key) => {
        log.push(`save ${key}`);
        keys.push([stepId, key]);
      },
      assistant: async (request, images) => {
        log.push(`call ${request.requestId}`);
        requests.push({ requestId: request.requestId, images, messages: request.messages.length });
        const reply = replies.shift();
        if (typeof reply === 'string') throw new Error(reply);
        return reply ?? { content: '' };
      },
      splitImageGrid: async () => ({ assets: [] }),
      ...extra,
    };
    return { s, log, keys, requests };
  }

  it('saves each new request id before the call that uses it', async () => {
    const { s, log } = services(['ASSISTANT_RETRYABLE:忙', { content: '三条卖点' }]);
    const outcome = await executeStep(run(), textStep, false, s);
    expect(log).toEqual(['save id-1', 'call id-1', 'save id-2', 'call id-2']);
    expect(outcome).toMatchObject({ status: 'succeeded', artifacts: [{ id: 'id-3', name: '卖点', kind: 'text', text: '三条卖点', format: 'md', sourceStepId: 's1' }] });
  });

  it('resumes under the stored key without saving it again, and gives up on a retryable failure with its prefix removed', async () => {
    const resumedRun = run('r', { steps: [{ id: 's1', status: 'running', artifacts: [], idempotencyKey: 'kept' }, { id: 's2', status: 'waiting', artifacts: [] }] });
    const { s, log } = services(['ASSISTANT_RETRYABLE:服务繁忙']);
    expect(await executeStep(resumedRun, textStep, true, s)).toEqual({ status: 'failed', artifacts: [], error: '服务繁忙' });
    expect(log).toEqual(['call kept']);
    const { s: s2 } = services([]);
    expect((await executeStep(run(), textStep, true, s2)).status).toBe('unknown');
  });

  it('lets a failure other than a retryable one pass on, so the step becomes unknown', async () => {
    const { s } = services(['连接断开']);
    await expect(executeStep(run(), textStep, false, s)).rejects.toThrow('连接断开');
    const reset = services([], { guard: () => { throw new RunResetError(); } });
    await expect(executeStep(run(), textStep, false, reset.s)).rejects.toBeInstanceOf(RunResetError);
  });

  it('takes the bare document of a JSON step and refuses a broken one', async () => {
    const json: PlanStep = { ...textStep, format: 'json' };
    const ok = services([{ content: '好的：\n```json\n{"卖点": ["轻"]}\n```' }]);
    expect((await executeStep(run(), json, false, ok.s)).artifacts[0]).toMatchObject({ text: '{"卖点": ["轻"]}', format: 'json' });
    const broken = services([{ content: '{"卖点": [}' }]);
    expect((await executeStep(run(), json, false, broken.s)).error).toBe('文字结果不是有效 JSON，请调整要求后重试。');
    const blank = services([{ content: '  ' }]);
    expect((await executeStep(run(), textStep, false, blank.s)).error).toBe('文字服务未返回有效内容。');
  });

  it('refuses inputs past 75,000 characters before calling', async () => {
    const { s, log } = services([]);
    expect(await executeStep(run('r', { brief: 'x'.repeat(76_000) }), textStep, false, s)).toEqual({ status: 'failed', artifacts: [], error: TOO_MUCH_TEXT });
    expect(log).toEqual([]);
  });

  it('reads more than six reference images in batches and sends none with the final call', async () => {
    const images = Array.from({ length: 8 }, (_, i) => ({ id: `a${i}`, name: `图-${i}`, kind: 'image' as const, sourceStepId: 'img', localPath: `/r/${i}.png` }));
    const r: SkillRun = run('r', {
      plan: { title: 'p', summary: '', steps: [{ id: 'img', title: '图', type: 'image', instruction: 'i', dependsOn: [] }, { ...textStep, dependsOn: ['img'], referenceStepIds: ['img'] }] },
      steps: [{ id: 'img', status: 'succeeded', artifacts: images }, { id: 's1', status: 'waiting', artifacts: [] }],
    });
    const { s, requests } = services([{ content: '前六张' }, { content: '' }, { content: '后两张' }, { content: '结论' }]);
    const outcome = await executeStep(r, r.plan!.steps[1]!, false, s);
    expect(outcome.status).toBe('succeeded');
    expect(requests.map((q) => q.images.length)).toEqual([6, 2, 2, 0]);
  });

  it('splits one image under a batch id saved first, and checks the tile count', async () => {
    const split: PlanStep = { id: 's2', title: '切片', type: 'split', instruction: '', dependsOn: ['s1'], rows: 2, columns: 5 };
    const r = run('r', { steps: [{ id: 's1', status: 'succeeded', artifacts: [] }, { id: 's2', status: 'waiting', artifacts: [] }] });
    const log: string[] = [];
    const { s } = services([], {
      saveStepKey: async (_id, key) => void log.push(`save ${key}`),
      splitImageGrid: async (request) => {
        log.push(`split ${request.batchId} ${request.rows}x${request.columns}`);
        return { assets: Array.from({ length: 10 }, (_, i) => ({ localPath: `/t/${i}.png` })) };
      },
    });
    const outcome = await executeStep(r, split, false, s);
    expect(log).toEqual(['save id-1', 'split id-1 2x5']);
    expect(outcome.artifacts.map((a) => [a.id, a.name])).toEqual(Array.from({ length: 10 }, (_, i) => [`id-1-${i}`, `切片-${i + 1}`]));
    const short = services([], { splitImageGrid: async () => ({ assets: [{ localPath: '/t/0.png' }] }) });
    expect((await executeStep(r, split, false, short.s)).error).toBe('切图结果数量不完整，未作为完成交付。');
    const two = run('r', { inputPaths: ['/a.png', '/b.png'] });
    expect((await executeStep(two, split, false, short.s)).error).toBe('切图步骤需要恰好一张输入图片，请通过参考步骤明确来源。');
  });
});
