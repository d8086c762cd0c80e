import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, test, vi } from 'vitest';
import { FloatingPanel, useFloatingPanel } from '../components/FloatingPanel';
import { defaultPanelRect } from '../components/floatingPanel';
import { memoryPreferences } from '../lib/services';
import { AssistantPanel, type AssistantPanelProps } from './AssistantPanel';
import { session, testIds } from './testFixtures';

afterEach(cleanup);

const services = (onRequest: AssistantPanelProps['services']['onRequest'] = vi.fn()): AssistantPanelProps['services'] => ({
  onRequest,
  onSessionChange: async () => {},
  onRetrySave: async () => {},
  attachments: { readText: vi.fn(), copyImages: vi.fn(), chat: vi.fn(), deleteTurn: vi.fn(async () => {}) },
  context: () => ({}),
  referencePaths: () => [],
  newId: testIds,
  isoNow: () => '2026-03-01T00:00:00.000Z',
  setTimer: () => () => {},
});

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
      services={services(onRequest)}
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
  expect(screen.getByRole('button', { name: '思考强度' }).dataset.value).toBe('medium');
});

test('in a floating window the header enlarges and restores it, and puts a moved window back in its default place', () => {
  const KEY = 'lumidra.assistant.project.v1';
  const prefs = memoryPreferences({ [KEY]: JSON.stringify({ x: 40, y: 40, width: 400, height: 500 }) });
  function Dock() {
    const panel = useFloatingPanel(KEY, true, prefs);
    return (
      <FloatingPanel panel={panel} title="智能助手">
        <AssistantPanel session={session('s1', { kind: 'project', id: 'general', label: '通用对话' })} scopeLabel="通用对话" services={services()} onClose={() => {}} />
      </FloatingPanel>
    );
  }
  const { container } = render(<Dock />);
  const frame = () => container.querySelector<HTMLElement>('.assistant-floating')!.style;
  const home = defaultPanelRect(window.innerWidth, window.innerHeight);
  expect(frame().left).toBe('40px');

  fireEvent.click(screen.getByRole('button', { name: '恢复默认位置和大小' }));
  expect([frame().left, frame().width]).toEqual([`${home.x}px`, `${home.width}px`]);
  expect(JSON.parse(prefs.get(KEY)!)).toEqual(home);
  expect(screen.queryByRole('button', { name: '恢复默认位置和大小' })).toBeNull();

  fireEvent.click(screen.getByRole('button', { name: '放大助手窗口' }));
  expect(frame().width).toBe(`${Math.min(720, window.innerWidth - 32)}px`);
  fireEvent.click(screen.getByRole('button', { name: '还原助手大小' }));
  expect(frame().width).toBe(`${home.width}px`);
  expect(screen.getByRole('button', { name: '放大助手窗口' })).toBeTruthy();
  expect(screen.getByRole('button', { name: '收起智能助手' })).toBeTruthy();
});

test('outside a floating window the header has no window buttons', () => {
  render(<AssistantPanel session={session('s1', { kind: 'project', id: 'general', label: '通用对话' })} scopeLabel="通用对话" services={services()} />);
  expect(screen.queryByRole('button', { name: '放大助手窗口' })).toBeNull();
  expect(screen.queryByRole('button', { name: '恢复默认位置和大小' })).toBeNull();
});
