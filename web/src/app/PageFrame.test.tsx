import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { memoryPreferences } from '../lib/services';
import { createFakeHost } from '../testing/fakeHost';
import type { AssistantDock } from '../assistant/dock';
import { ASSISTANT_DOCK_KEY, PageFrame } from './PageFrame';

afterEach(() => cleanup());

function frame(assistant: AssistantDock | undefined, prefs = memoryPreferences()) {
  const windowOps = createFakeHost().platform.window;
  const view = (next: AssistantDock | undefined) => (
    <PageFrame
      page="create"
      onPage={() => undefined}
      availablePages={[]}
      settingsDirty={false}
      balance={null}
      balanceError={false}
      windowOps={windowOps}
      prefs={prefs}
      assistant={next}
    >
      <p>页面</p>
    </PageFrame>
  );
  const result = render(view(assistant));
  return { ...result, update: (next: AssistantDock | undefined) => result.rerender(view(next)) };
}

const entry = () => screen.getByRole('region', { name: '智能助手入口' });
const dock = () => document.querySelector<HTMLElement>('.app-assistant-dock');
const sessions = (n: number) => Array.from({ length: n }, (_, i) => ({ id: `s${i}`, title: `对话${i}`, scopeLabel: '项目' }));

describe('assistant entry', () => {
  it.each([
    { name: 'no assistant at all', assistant: undefined },
    { name: 'sessions but no opener', assistant: { open: false, sessions: sessions(2) } },
  ])('is shown and disabled with $name, in both rail states', ({ assistant }) => {
    frame(assistant);
    const open = within(entry()).getByRole('button', { name: /打开助手/ });
    expect(open.hasAttribute('disabled')).toBe(true);
    expect(within(open).getByText('BETA').getAttribute('title')).toBe('测试功能');
    for (const button of within(entry()).queryAllByRole('button')) expect(button.hasAttribute('disabled')).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: '收起侧边栏' }));
    const compact = within(entry()).getByRole('button', { name: '打开智能助手' });
    expect(compact.getAttribute('title')).toBe('智能助手（测试功能）');
    expect(compact.hasAttribute('disabled')).toBe(true);
    expect(dock()).toBeNull();
  });

  it('opens a new conversation or a recent one; shows 3 of them until asked for all', () => {
    const onOpen = vi.fn();
    frame({ open: false, onOpen, sessions: sessions(5) });
    const region = entry();
    expect(within(region).getByRole('heading', { name: '最近对话' })).toBeTruthy();
    const listed = () => within(region).queryAllByTitle(/ · 项目$/).map((b) => b.textContent);
    expect(listed()).toEqual(['对话0', '对话1', '对话2']);
    fireEvent.click(within(region).getByRole('button', { name: '查看全部 5 条' }));
    expect(listed()).toHaveLength(5);
    fireEvent.click(within(region).getByRole('button', { name: '收起' }));
    expect(listed()).toHaveLength(3);
    fireEvent.click(within(region).getByTitle('对话1 · 项目'));
    fireEvent.click(within(region).getByRole('button', { name: /打开助手/ }));
    expect(onOpen.mock.calls).toEqual([['s1'], []]);
  });

  it('with three conversations or fewer there is no toggle, and with none no list', () => {
    const { update } = frame({ open: false, onOpen: () => undefined, sessions: sessions(3) });
    expect(within(entry()).queryByRole('button', { name: /查看全部/ })).toBeNull();
    update({ open: false, onOpen: () => undefined, sessions: [] });
    expect(within(entry()).queryByRole('heading', { name: '最近对话' })).toBeNull();
  });
});

describe('assistant dock', () => {
  it('mounts at the first opening, keeps its content and place, and is only hidden when closed', () => {
    const prefs = memoryPreferences({ [ASSISTANT_DOCK_KEY]: JSON.stringify({ x: 100, y: 100, width: 400, height: 500 }) });
    const onOpen = () => undefined;
    const { update } = frame({ open: false, onOpen, sessions: [], content: <p>对话甲</p> }, prefs);
    expect(dock()).toBeNull();
    expect(within(entry()).getByRole('button', { name: /打开助手/ }).getAttribute('aria-pressed')).toBe('false');

    update({ open: true, onOpen, sessions: [], content: <p>对话甲</p> });
    const shown = dock()!;
    expect(shown.closest('main')?.id).toBe('main-content');
    expect(shown.classList.contains('assistant-floating')).toBe(true);
    expect(shown.hidden).toBe(false);
    expect([shown.style.left, shown.style.top, shown.style.width, shown.style.height]).toEqual(['100px', '100px', '400px', '500px']);
    expect(within(shown).getByText('对话甲')).toBeTruthy();
    expect(within(entry()).getByRole('button', { name: /打开助手/ }).getAttribute('aria-pressed')).toBe('true');

    update({ open: false, onOpen, sessions: [] });
    expect(dock()).toBe(shown);
    expect(shown.hidden).toBe(true);
    expect(within(shown).getByText('对话甲')).toBeTruthy();

    update({ open: true, onOpen, sessions: [], content: <p>对话乙</p> });
    expect(dock()!.hidden).toBe(false);
    expect(within(dock()!).getByText('对话乙')).toBeTruthy();
  });
});
