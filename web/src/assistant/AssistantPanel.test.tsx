import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';
import { AssistantPanel } from './AssistantPanel';
import { session, testIds } from './testFixtures';

afterEach(cleanup);

test('a cut reply offers 恢复回复 with the same request id; the stages stream in the log', async () => {
  let emit: (e: unknown) => void = () => {};
  let finish: (v: unknown) => void = () => {};
  const onRequest = vi.fn(
    (_p: Record<string, unknown>, _i: string[], onEvent: (e: unknown) => void) =>
      new Promise((resolve, reject) => {
        emit = onEvent;
        finish = (v) => (v instanceof Error ? reject(v) : resolve(v));
      }),
  );
  render(
    <AssistantPanel
      session={session('s1', { kind: 'project', id: 'general', label: '通用对话' })}
      scopeLabel="通用对话"
      services={{
        onRequest,
        onSessionChange: async () => {},
        onRetrySave: async () => {},
        attachments: { readText: vi.fn(), copyImages: vi.fn(), chat: vi.fn(), deleteTurn: vi.fn(async () => {}) },
        context: () => ({}),
        referencePaths: () => [],
        newId: testIds,
        isoNow: () => '2026-03-01T00:00:00.000Z',
        setTimer: () => () => {},
      }}
    />,
  );
  expect(screen.getByRole('complementary', { name: '智能助手' })).toBeTruthy();
  expect(screen.getByText('需要什么帮助？')).toBeTruthy();
  fireEvent.change(screen.getByPlaceholderText('描述需求，或补充参考案例…'), { target: { value: '帮我写' } });
  fireEvent.keyDown(screen.getByPlaceholderText('描述需求，或补充参考案例…'), { key: 'Enter', ctrlKey: true });
  await screen.findByText('正在连接…');
  emit({ type: 'stage', stage: 'thinking' });
  emit({ type: 'reasoning', text: '先看需求' });
  await screen.findByText('模型思考过程 · 接收中');
  expect(screen.getByRole('button', { name: '处理中' })).toHaveProperty('disabled', true);
  finish(new Error('助手连接中断，可恢复同一条回复，不会重复提交或扣费。'));
  fireEvent.click(await screen.findByRole('button', { name: '恢复回复' }));
  expect(onRequest).toHaveBeenCalledTimes(2);
  expect(onRequest.mock.calls[1]![0].requestId).toBe(onRequest.mock.calls[0]![0].requestId);
  finish({ reply: '## 好的\n- 第一步' });
  await screen.findByRole('heading', { name: '好的' });
  expect(screen.getByText('帮我写')).toBeTruthy();
  expect(screen.getByRole('combobox', { name: '思考强度' })).toHaveProperty('value', 'medium');
});
