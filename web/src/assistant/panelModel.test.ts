import { describe, expect, test, vi } from 'vitest';
import { AssistantPanelModel, PAYLOAD_LIMIT, type PanelServices } from './panelModel';
import { SERVICE_ERROR_TEXTS } from './serviceErrors';
import { MESSAGE_LIMIT, REPLY_LIMIT, REPLY_PARTS, SESSION_MESSAGE_LIMIT } from './skillPort';
import type { AssistantAction } from './proposals';
import { session, testIds } from './testFixtures';

const CUT = '助手连接中断，可恢复同一条回复，不会重复提交或扣费。';

function setup(extra: Partial<PanelServices> = {}) {
  const saved: unknown[] = [];
  const services: PanelServices = {
    onRequest: vi.fn(async () => ({ reply: '好的' })),
    onSessionChange: vi.fn(async (s) => void saved.push(s)),
    onRetrySave: vi.fn(async () => {}),
    attachments: {
      readText: vi.fn(async (path: string) => ({ path, name: path.split('/').pop()!, text: '文', truncated: false, status: 'ready', reason: '' })),
      copyImages: vi.fn(async (_t: string, paths: string[]) => paths.map((p) => ({ path: `/turn${p}`, name: p, status: 'ready', reason: '' }))),
      chat: vi.fn(),
      deleteTurn: vi.fn(async () => {}),
    },
    context: () => ({ projectId: 'p1', canvas: { nodes: [], edges: [], truncated: false } }),
    referencePaths: () => [],
    mode: 'chat',
    newId: testIds,
    isoNow: () => '2026-03-01T00:00:00.000Z',
    setTimer: () => () => {},
    ...extra,
  };
  const model = new AssistantPanelModel(session('s1', { kind: 'project', id: 'p1', label: '春季' }), services);
  return { model, services, saved };
}

const action = (title: string, run: () => Promise<unknown>): AssistantAction => ({
  id: testIds(), title, detail: '', execute: async () => (await run()) as never,
});

describe('sending and streaming', () => {
  test('stage and reasoning events stream while sending; the user message is saved before the request', async () => {
    const { model, services, saved } = setup();
    let release!: (v: unknown) => void;
    vi.mocked(services.onRequest).mockImplementation(async (_p, _i, onEvent) => {
      expect(saved).toHaveLength(1);
      onEvent({ type: 'stage', stage: 'queued' });
      expect(model.getState().stage).toBe('正在排队…');
      onEvent({ type: 'reasoning', text: '想' });
      onEvent({ type: 'stage', stage: 'answering' });
      return new Promise((r) => (release = r));
    });
    model.setInput('  你好 ');
    const sent = model.send();
    await vi.waitFor(() => expect(model.getState().stage).toBe('正在整理回答…'));
    expect(model.getState()).toMatchObject({ sending: true, reasoning: '想', reasoningShown: true, input: '' });
    release({ reply: '**好**' });
    await sent;
    expect(model.getState().session.messages.map((m) => m.content)).toEqual(['你好', '**好**']);
    const payload = vi.mocked(services.onRequest).mock.calls[0]![0];
    expect(payload).toMatchObject({ mode: 'chat', thinkingEffort: 'medium', messages: [{ role: 'user', content: '你好' }], context: { executionMode: 'automatic' } });
  });

  test('reasoning keeps the last 256,000 characters', async () => {
    const { model, services } = setup();
    vi.mocked(services.onRequest).mockImplementation(async (_p, _i, onEvent) => {
      onEvent({ type: 'reasoning', text: 'a'.repeat(200_000) });
      onEvent({ type: 'reasoning', text: 'b'.repeat(100_000) });
      return { reply: 'x' };
    });
    model.setInput('q');
    await model.send();
    expect(model.getState().reasoning).toHaveLength(256_000);
    expect(model.getState().reasoning.endsWith('b')).toBe(true);
  });

  test('a DOCX and two images: text in the brief, images copied, turn folder deleted after the reply', async () => {
    const { model, services } = setup();
    model.addFiles(['/x/说明.docx', '/x/a.png', '/x/b.jpg']);
    model.setInput('做主图');
    await model.send();
    const [payload, images] = vi.mocked(services.onRequest).mock.calls[0]!;
    expect(images).toEqual(['/turn/x/a.png', '/turn/x/b.jpg']);
    expect((payload.context as { brief: string }).brief).toBe('[附件：说明.docx]\n文');
    expect((payload.messages as { content: string }[])[0]!.content).toBe('做主图\n附件：说明.docx、a.png、b.jpg');
    expect(services.attachments.deleteTurn).toHaveBeenCalledTimes(1);
    expect(model.getState().chips).toEqual([]);
  });

  test('an eleventh attachment is refused', () => {
    const { model } = setup();
    model.addFiles(Array.from({ length: 10 }, (_, i) => `/f${i}.txt`));
    model.addFiles(['/f11.txt']);
    expect(model.getState()).toMatchObject({ error: '每轮最多添加 10 个附件，请移除多余文件。' });
    expect(model.getState().chips).toHaveLength(10);
  });

  test('a reply without text is refused and resumable', async () => {
    const { model, services } = setup();
    vi.mocked(services.onRequest).mockResolvedValue({ reply: ' ' });
    model.setInput('q');
    await model.send();
    expect(model.getState()).toMatchObject({ error: '助手未返回有效回复，请重试', resumable: { regenerate: false } });
  });
});

describe('long replies', () => {
  // The longest reply the shell passes on, in lines of mixed widths, and one with no line break at all.
  const lines = (() => {
    let text = '';
    for (let i = 0; text.length < REPLY_LIMIT; i++) text += `第${i}行：${'说明'.repeat(i % 40)}${i % 7 ? '\n' : '\n\n'}`;
    return text.slice(0, REPLY_LIMIT);
  })();
  test.each([
    ['in lines', lines],
    ['without a line break, emoji across every cut', '😀'.repeat(REPLY_LIMIT / 2)],
    ['just over one message', 'a'.repeat(MESSAGE_LIMIT + 1)],
  ])('a reply %s is shown and saved whole, in messages within the limit', async (_name, reply) => {
    const { model, services, saved } = setup();
    vi.mocked(services.onRequest).mockResolvedValue({ reply });
    model.setInput('写长文');
    await model.send();
    const { error, session: shown } = model.getState();
    expect(error).toBe('');
    const parts = shown.messages.slice(1);
    expect(parts.every((m) => m.role === 'assistant' && m.content.length <= MESSAGE_LIMIT && m.content.length > 0)).toBe(true);
    expect(parts.length).toBeLessThanOrEqual(REPLY_PARTS);
    expect(parts.map((m) => m.content).join('')).toBe(reply);
    expect(new Set(parts.map((m) => m.id)).size).toBe(parts.length);
    // No part begins with the second half of a surrogate pair.
    expect(parts.some((m) => /^[\udc00-\udfff]/.test(m.content))).toBe(false);
    expect(saved.at(-1)).toEqual(shown);
  });

  test('after a reply near the limit the next request leaves out the oldest messages to stay within what the shell takes', async () => {
    const { model, services } = setup();
    const reply = '长'.repeat(REPLY_LIMIT / 3 - 100);
    vi.mocked(services.onRequest).mockResolvedValueOnce({ reply }).mockResolvedValueOnce({ reply: '好' });
    model.setInput('写长文');
    await model.send();
    model.setInput('接着说');
    await model.send();
    const [first, second] = vi.mocked(services.onRequest).mock.calls.map((c) => c[0]);
    expect(first!.messages).toHaveLength(1);
    const sent = second!.messages as { role: string; content: string }[];
    expect(new TextEncoder().encode(JSON.stringify(second)).length).toBeLessThanOrEqual(PAYLOAD_LIMIT);
    expect(sent.at(-1)).toEqual({ role: 'user', content: '接着说' });
    // What goes is the newest history: the end of the long reply, not its start or the first request.
    const asked = model.getState().session.messages.slice(0, -1);
    const summary = (list: { role: string; content: string }[]) => list.map((m) => `${m.role}:${m.content.length}`);
    expect(summary(sent)).toEqual(summary(asked.slice(asked.length - sent.length)));
    expect(sent.length).toBeLessThan(asked.length);
  });

  test('a conversation without room for the longest reply takes no request', async () => {
    const { model, services, saved } = setup();
    const full = SESSION_MESSAGE_LIMIT - 1 - REPLY_PARTS + 1;
    const messages = Array.from({ length: full }, (_, i) => ({ id: `m${i}`, role: 'user' as const, content: 'x', createdAt: '' }));
    model.switchSession({ ...model.getState().session, id: 's-full', messages });
    model.setInput('再来');
    await model.send();
    expect(model.getState().error).toBe('此会话已满，请新建对话；已有记录保留');
    expect(services.onRequest).not.toHaveBeenCalled();
    expect(saved).toEqual([]);
  });
});

describe('service errors', () => {
  test.each([
    ['ASSISTANT_RETRYABLE:upstream model overloaded (code 529)', SERVICE_ERROR_TEXTS.busy, 'upstream model overloaded (code 529)', { regenerate: true }],
    ['Request timed out', SERVICE_ERROR_TEXTS.timeout, 'Request timed out', { regenerate: false }],
    ['invalid access token', SERVICE_ERROR_TEXTS.access, 'invalid access token', { regenerate: false }],
    ['something broke', SERVICE_ERROR_TEXTS.other, 'something broke', { regenerate: false }],
    ['ASSISTANT_RETRYABLE:助手服务繁忙，请重新生成', '助手服务繁忙，请重新生成', '', { regenerate: true }],
  ])('%s reads in fixed words, the service text kept for the details', async (message, text, detail, resumable) => {
    const { model, services } = setup();
    vi.mocked(services.onRequest).mockRejectedValueOnce(new Error(message));
    model.setInput('q');
    await model.send();
    expect(model.getState()).toMatchObject({ error: text, errorDetail: detail, resumable });
    model.regenerate();
    await vi.waitFor(() => expect(model.getState().sending).toBe(false));
    expect(model.getState()).toMatchObject({ error: '', errorDetail: '' });
  });
});

describe('recovery', () => {
  test('a cut stream resumes with the same request id; a retryable failure regenerates with a new one', async () => {
    const { model, services } = setup();
    vi.mocked(services.onRequest).mockRejectedValueOnce(new Error(CUT));
    model.setInput('q');
    await model.send();
    expect(model.getState()).toMatchObject({ error: CUT, resumable: { regenerate: false } });
    vi.mocked(services.onRequest).mockRejectedValueOnce(new Error('ASSISTANT_RETRYABLE:助手服务繁忙'));
    model.resume();
    await vi.waitFor(() => expect(model.getState().error).toBe('助手服务繁忙'));
    expect(model.getState().resumable).toEqual({ regenerate: true });
    model.regenerate();
    await vi.waitFor(() => expect(model.getState().sending).toBe(false));
    const ids = vi.mocked(services.onRequest).mock.calls.map((c) => c[0].requestId);
    expect(ids[1]).toBe(ids[0]);
    expect(ids[2]).not.toBe(ids[0]);
    expect(vi.mocked(services.onRequest).mock.calls[2]![0].messages).toEqual(vi.mocked(services.onRequest).mock.calls[0]![0].messages);
  });

  test('a cut marked retryable but naming the same reply still resumes', async () => {
    const { model, services } = setup();
    vi.mocked(services.onRequest).mockRejectedValueOnce(new Error('ASSISTANT_RETRYABLE:助手连接长时间没有数据，已中断。可直接重试，会恢复同一条回复，不会重复扣费。'));
    model.setInput('q');
    await model.send();
    expect(model.getState().resumable).toEqual({ regenerate: false });
  });

  test('late results after a switch are dropped', async () => {
    const { model, services, saved } = setup();
    let release!: (v: unknown) => void;
    let emit!: (e: unknown) => void;
    vi.mocked(services.onRequest).mockImplementation((_p, _i, onEvent) => {
      emit = onEvent;
      return new Promise((r) => (release = r));
    });
    model.setInput('q');
    const sent = model.send();
    await vi.waitFor(() => expect(emit).toBeDefined());
    model.switchSession(session('s2', { kind: 'project', id: 'p1', label: '春季' }));
    emit({ type: 'reasoning', text: '旧' });
    release({ reply: '旧回复' });
    await sent;
    expect(model.getState()).toMatchObject({ reasoning: '', sending: false, error: '' });
    expect(model.getState().session.id).toBe('s2');
    expect(saved).toHaveLength(1);
  });
});

describe('running actions', () => {
  test('the second of three fails: the message names step 2 and continuing runs 2 and 3', async () => {
    const runs: string[] = [];
    let failOnce = true;
    const actions = [
      action('一', async () => (runs.push('1'), { message: '完成一' })),
      action('二', async () => {
        runs.push('2');
        if (failOnce) {
          failOnce = false;
          throw new Error('坏了');
        }
        return { message: '完成二' };
      }),
      action('三', async () => (runs.push('3'), { message: '完成三' })),
    ];
    const { model } = setup({ onPrepareActions: () => actions });
    model.setInput('q');
    await model.send();
    expect(model.getState().error).toBe('执行未完成：坏了。共 3 步，已完成 1 步，停在第 2 步“二”，后续操作已停止。');
    expect(model.getState().session.messages[1]!.content).toBe('我理解你要：一；二；三。现在开始执行。');
    expect(model.getState().pending).toBe(true);
    await model.continuePending();
    expect(runs).toEqual(['1', '2', '2', '3']);
    expect(model.getState().receipts.map((r) => r.receipt.message)).toEqual(['完成一', '完成二', '完成三']);
  });

  test('a first action refused because the canvas changed gets one fresh attempt under a new id', async () => {
    let calls = 0;
    const { model, services } = setup({
      onPrepareActions: () => [action('改', async () => {
        calls++;
        if (calls === 1) throw new Error('相关节点或连线已修改，请重新提出需求。');
        return { message: '好了' };
      })],
    });
    model.setInput('q');
    await model.send();
    await vi.waitFor(() => expect(model.getState().receipts).toHaveLength(1));
    const ids = vi.mocked(services.onRequest).mock.calls.map((c) => c[0].requestId);
    expect(ids).toHaveLength(2);
    expect(ids[1]).not.toBe(ids[0]);
  });

  test('a receipt asking to retry its save stops the run; undo and retry save answer on the receipt', async () => {
    const undo = vi.fn(async () => {});
    const { model } = setup({
      onPrepareActions: () => [action('一', async () => ({ message: '完成', undo, retrySave: async () => {} })), action('二', async () => ({ message: '不该' }))],
    });
    model.setInput('q');
    await model.send();
    expect(model.getState().error).toBe('操作已执行，但本地保存未完成，后续操作已停止。请在操作结果中重试保存。');
    const id = model.getState().receipts[0]!.id;
    await model.receiptAction(id, 'undo');
    await model.receiptAction(id, 'retrySave');
    expect(model.getState().receipts[0]).toMatchObject({ note: '已保存到本地。', highlight: false });
    expect(model.getState().session.messages.slice(-2).map((m) => m.content)).toEqual(['已撤销本次修改。', '已保存到本地。']);
  });

  test('a reply that cannot be saved waits until it is saved, then its actions run', async () => {
    const { model, services } = setup({ onPrepareActions: () => [action('一', async () => ({ message: '完成' }))] });
    vi.mocked(services.onSessionChange).mockResolvedValueOnce(undefined).mockRejectedValueOnce(new Error('磁盘满'));
    model.setInput('q');
    await model.send();
    expect(model.getState()).toMatchObject({ unsaved: true, error: '回复已收到，但保存失败，请重试保存。 磁盘满' });
    await model.retrySaveReply();
    expect(model.getState().receipts).toHaveLength(1);
    expect(model.getState().unsaved).toBe(false);
  });
});

describe('skill mode', () => {
  test('a draft equal to the skill gives no action; a changed one updates it', async () => {
    const skill = { name: '主图', description: '', instructions: '旧', inputHint: '', outputHint: '', referenceNotes: '' };
    const onApplyDraft = vi.fn(async () => undefined);
    const { model, services } = setup({ mode: 'skill', skill: () => skill, onApplyDraft });
    vi.mocked(services.onRequest).mockResolvedValueOnce({ reply: '一样', draft: { ...skill } });
    model.setInput('q');
    await model.send();
    expect(model.getState().session.messages[1]!.content).toBe('一样');
    vi.mocked(services.onRequest).mockResolvedValueOnce({ reply: '改', draft: { ...skill, instructions: '新' } });
    model.setInput('q2');
    await model.send();
    expect(onApplyDraft).toHaveBeenCalledWith({ instructions: '新' });
    expect(model.getState().session.messages[3]!.content).toBe('我理解你要：更新“主图”技能。现在开始执行。');
    expect(model.getState().receipts[0]!.receipt.message).toBe('已更新技能。');
  });
});
