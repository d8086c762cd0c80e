import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { useState } from 'react';
import { CopyButton } from './CopyButton';
import { ModalDialog } from './ModalDialog';
import { PromptEditor } from './PromptEditor';
import { PromptLengthValue } from './PromptLengthValue';
import { ResultImage } from './ResultMedia';
import { Select } from './Select';
import { Toast } from './Toast';
import { Icon } from './Icon';
import { ActionMenu } from './ActionMenu';
import { ExitPresence } from './motion';

afterEach(() => cleanup());

describe('ModalDialog', () => {
  it('Escape closes only the upper of two dialogs, and focus returns', () => {
    const closeLower = vi.fn();
    const closeUpper = vi.fn();
    const opener = document.createElement('button');
    opener.textContent = 'opener';
    document.body.appendChild(opener);
    onTestFinished(() => opener.remove());
    opener.focus();
    const { rerender } = render(
      <>
        <ModalDialog title="下层" onClose={closeLower}>
          <input aria-label="lower input" />
        </ModalDialog>
        <ModalDialog title="上层" onClose={closeUpper}>
          <button type="button">上层按钮</button>
        </ModalDialog>
      </>,
    );
    const upper = screen.getByRole('dialog', { name: '上层' });
    expect(document.activeElement).toBe(upper.querySelector('.editor-dialog-close'));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(closeUpper).toHaveBeenCalledTimes(1);
    expect(closeLower).not.toHaveBeenCalled();
    rerender(
      <ModalDialog title="下层" onClose={closeLower}>
        <input aria-label="lower input" />
      </ModalDialog>,
    );
    expect(document.activeElement).toBe(screen.getByLabelText('lower input'));
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(closeLower).toHaveBeenCalledTimes(1);
    rerender(<></>);
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });

  it('Tab cycles within the dialog; a press on the backdrop closes', () => {
    const onClose = vi.fn();
    render(
      <ModalDialog title="标题" onClose={onClose} footer={<button type="button">确定</button>}>
        <textarea aria-label="文本" />
      </ModalDialog>,
    );
    const dialog = screen.getByRole('dialog', { name: '标题' });
    expect(document.activeElement).toBe(screen.getByLabelText('文本'));
    const ok = screen.getByText('确定');
    ok.focus();
    fireEvent.keyDown(ok, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByLabelText('关闭编辑窗口'));
    fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(ok);
    fireEvent.mouseDown(dialog);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('Select', () => {
  function Harness({ onChange }: { onChange: (v: string) => void }) {
    const [value, setValue] = useState('b');
    return (
      <Select
        value={value}
        aria-label="尺寸"
        onChange={(e) => {
          setValue(e.target.value);
          onChange(e.target.value);
        }}
      >
        <option value="a">一</option>
        <option value="b">二</option>
        <option value="c" disabled>
          三
        </option>
        <option value="d">四</option>
      </Select>
    );
  }

  it('opens with ArrowDown, moves with wrapping, skips disabled options, chooses with Enter', async () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'setTimeout'] });
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    const trigger = screen.getByRole('button', { name: '尺寸' });
    expect(trigger.textContent).toContain('二');
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    await act(async () => {
      vi.advanceTimersToNextFrame();
      vi.advanceTimersToNextFrame();
    });
    const list = screen.getByRole('listbox');
    expect(list.getAttribute('data-select-menu')).toBe('true');
    expect(document.activeElement?.textContent).toBe('一');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('四');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('一');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowUp' });
    fireEvent.keyDown(document.activeElement!, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith('d');
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger);
    vi.useRealTimers();
  });

  it('Escape closes the list and refocuses the trigger', () => {
    render(<Harness onChange={() => undefined} />);
    const trigger = screen.getByRole('button', { name: '尺寸' });
    fireEvent.click(trigger);
    const option = screen.getAllByRole('option')[0]!;
    option.focus();
    fireEvent.keyDown(option, { key: 'Escape' });
    expect(screen.queryByRole('listbox')).toBeNull();
    expect(document.activeElement).toBe(trigger);
  });

  it('disabled options cannot be chosen', () => {
    const onChange = vi.fn();
    render(<Harness onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: '尺寸' }));
    fireEvent.click(screen.getByText('三'));
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('PromptEditor', () => {
  it('composing Chinese text reports one change when the composition ends', () => {
    const onChange = vi.fn();
    render(<PromptEditor value="" onChange={onChange} />);
    const area = screen.getByLabelText('提示词') as HTMLTextAreaElement;
    fireEvent.compositionStart(area);
    fireEvent.change(area, { target: { value: 'h' } });
    fireEvent.change(area, { target: { value: 'hui' } });
    expect(onChange).not.toHaveBeenCalled();
    area.value = '绘';
    fireEvent.compositionEnd(area);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(onChange).toHaveBeenCalledWith('绘');
  });

  it('is read-only without a handler or while loading, with the loading label', () => {
    const { rerender } = render(<PromptEditor value="x" />);
    expect((screen.getByLabelText('提示词') as HTMLTextAreaElement).readOnly).toBe(true);
    rerender(<PromptEditor value="x" onChange={() => undefined} loading />);
    expect((screen.getByLabelText('提示词') as HTMLTextAreaElement).readOnly).toBe(true);
    expect(screen.getByRole('status').textContent).toContain('AI 正在处理…');
  });

  it('Alt+Enter opens the enlarged editor; Escape closes it and focus returns', () => {
    render(<PromptEditor value="长文" onChange={() => undefined} name="提示词" />);
    const inline = screen.getByLabelText('提示词');
    fireEvent.keyDown(inline, { key: 'Enter', altKey: true });
    const modal = screen.getByRole('dialog', { name: '放大编辑提示词' });
    const big = modal.querySelector('textarea')!;
    expect(document.activeElement).toBe(big);
    fireEvent.keyDown(big, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(inline);
  });
});

describe('PromptLengthValue', () => {
  it.each([
    ['250', 300],
    ['1200', 1000],
  ])('typing %s applies %d', (typed, applied) => {
    const onChange = vi.fn();
    render(<PromptLengthValue value={500} onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: '编辑提示词长度，当前 500 字' }));
    const input = screen.getByLabelText('输入提示词长度');
    fireEvent.change(input, { target: { value: typed } });
    fireEvent.keyDown(input, { key: 'Enter' });
    expect(onChange).toHaveBeenCalledWith(applied);
  });

  it('a non-number leaves the value unchanged', () => {
    const onChange = vi.fn();
    render(<PromptLengthValue value={500} onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: '编辑提示词长度，当前 500 字' }));
    const input = screen.getByLabelText('输入提示词长度');
    fireEvent.change(input, { target: { value: '' } });
    fireEvent.blur(input);
    expect(onChange).not.toHaveBeenCalled();
  });
});

describe('CopyButton', () => {
  it('reads 已复制 for 1500 ms, or 复制失败 with its title', async () => {
    vi.useFakeTimers();
    const write = vi.fn(async () => undefined);
    const { rerender } = render(<CopyButton text="abc" write={write} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button'));
    });
    expect(write).toHaveBeenCalledWith('abc');
    expect(screen.getByRole('button').textContent).toBe('已复制');
    await act(async () => {
      vi.advanceTimersByTime(1500);
    });
    expect(screen.getByRole('button').textContent).toBe('复制');
    rerender(<CopyButton text="abc" write={() => Promise.reject(new Error('denied'))} />);
    await act(async () => {
      fireEvent.click(screen.getByRole('button'));
    });
    expect(screen.getByRole('button').textContent).toBe('复制失败');
    expect(screen.getByRole('button').getAttribute('title')).toBe('复制失败，请重试');
    vi.useRealTimers();
  });
});

describe('Toast and Icon', () => {
  it.each([
    ['error', 'alert', 'assertive', 'warning'],
    ['warning', 'alert', 'assertive', 'warning'],
    ['success', 'status', 'polite', 'check'],
    ['info', 'status', 'polite', 'spark'],
  ] as const)('%s toast', (kind, role, live, icon) => {
    render(<Toast notice={{ id: 1, kind, text: '文本', expiresAt: null }} onClose={() => undefined} />);
    const toast = screen.getByRole(role);
    expect(toast.getAttribute('aria-live')).toBe(live);
    expect(toast.querySelector('svg')?.getAttribute('data-icon')).toBe(icon);
    expect(screen.getByRole('button', { name: '关闭通知' })).toBeTruthy();
  });

  it('an icon is only paths with d attributes, hidden from assistive technology', () => {
    const { container } = render(<Icon name="create" />);
    const svg = container.querySelector('svg')!;
    expect(svg.getAttribute('viewBox')).toBe('0 0 1024 1024');
    expect(svg.getAttribute('aria-hidden')).toBe('true');
    expect(svg.getAttribute('width')).toBe('17');
    for (const path of svg.querySelectorAll('path')) expect(path.getAttributeNames()).toEqual(['d']);
  });
});

describe('ResultImage', () => {
  it('a gateway result path is no address; a failing source switches once, then shows the text', () => {
    const { container, rerender } = render(<ResultImage src="/v1/tasks/t/items/0/image" />);
    expect(container.textContent).toBe('图片无法加载');
    rerender(<ResultImage src="asset://localhost/a.png" fallbackSrc="https://cdn.example.test/b.png" />);
    const img = container.querySelector('img')!;
    fireEvent.error(img);
    expect(container.querySelector('img')!.getAttribute('src')).toBe('https://cdn.example.test/b.png');
    fireEvent.error(container.querySelector('img')!);
    expect(container.textContent).toBe('图片无法加载');
  });

  it('a caller error handler is called instead of switching', () => {
    const onError = vi.fn();
    const { container } = render(<ResultImage src="asset://localhost/a.png" fallbackSrc="asset://localhost/b.png" onError={onError} />);
    fireEvent.error(container.querySelector('img')!);
    expect(onError).toHaveBeenCalledTimes(1);
    expect(container.querySelector('img')!.getAttribute('src')).toBe('asset://localhost/a.png');
  });

  it('refuses sources that are not media addresses', () => {
    const { container } = render(<ResultImage src="javascript:alert(1)" />);
    expect(container.querySelector('img')).toBeNull();
  });
});

describe('ActionMenu', () => {
  it('inside a dialog: Escape closes the menu only, a second Escape the dialog; Tab closes it on its trigger', () => {
    const onClose = vi.fn();
    const chosen = vi.fn();
    render(
      <ModalDialog title="菜单" onClose={onClose} footer={<button type="button">确定</button>}>
        <ActionMenu label="更多操作" items={[{ label: '停用', disabled: true }, { label: '重命名', action: chosen }, { label: '删除', danger: true }]} />
      </ModalDialog>,
    );
    const trigger = screen.getByRole('button', { name: '更多操作' });
    trigger.focus();
    fireEvent.keyDown(trigger, { key: 'Enter' });
    expect(document.activeElement?.textContent).toBe('重命名');
    fireEvent.keyDown(document.activeElement!, { key: 'ArrowDown' });
    expect(document.activeElement?.textContent).toBe('删除');
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
    expect(document.activeElement).toBe(trigger);
    expect(trigger.getAttribute('aria-expanded')).toBe('false');
    fireEvent.keyDown(trigger, { key: 'ArrowDown' });
    fireEvent.keyDown(document.activeElement!, { key: 'Tab' });
    expect(document.activeElement).toBe(trigger);
    fireEvent.keyDown(trigger, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

describe('exit motion', () => {
  function Dialogs({ first, second, onCloseFirst }: { first: boolean; second?: boolean; onCloseFirst?: () => void }) {
    return (
      <>
        <ExitPresence>
          {first ? (
            <ModalDialog title="第一个" onClose={onCloseFirst ?? (() => undefined)}>
              <input aria-label="名称" />
            </ModalDialog>
          ) : null}
        </ExitPresence>
        <ExitPresence>
          {second ? (
            <ModalDialog title="第二个" onClose={() => undefined}>
              <button type="button">好</button>
            </ModalDialog>
          ) : null}
        </ExitPresence>
      </>
    );
  }

  it('a closed dialog stays 140 ms marked "exit", inert and without the keys, and the focus is back at once', () => {
    vi.useFakeTimers();
    onTestFinished(() => void vi.useRealTimers());
    const opener = document.createElement('button');
    document.body.appendChild(opener);
    onTestFinished(() => opener.remove());
    opener.focus();
    const onCloseFirst = vi.fn();
    const { rerender } = render(<Dialogs first onCloseFirst={onCloseFirst} />);
    const backdrop = document.querySelector('.editor-dialog-backdrop')!;
    expect(backdrop.getAttribute('data-motion')).toBe('open');
    rerender(<Dialogs first={false} onCloseFirst={onCloseFirst} />);
    expect(document.activeElement).toBe(opener);
    fireEvent.keyDown(opener, { key: 'Escape' });
    expect(onCloseFirst).not.toHaveBeenCalled();
    rerender(<Dialogs first={false} second onCloseFirst={onCloseFirst} />);
    expect(backdrop.isConnected).toBe(true);
    expect(backdrop.getAttribute('data-motion')).toBe('exit');
    expect(backdrop.hasAttribute('inert')).toBe(true);
    expect(backdrop.getAttribute('aria-hidden')).toBe('true');
    // The dialog opened meanwhile is the topmost one and has the focus.
    expect(screen.getByRole('dialog', { name: '第二个' }).contains(document.activeElement)).toBe(true);
    act(() => vi.advanceTimersByTime(139));
    expect(backdrop.isConnected).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(backdrop.isConnected).toBe(false);
    rerender(<Dialogs first={false} />);
    act(() => vi.advanceTimersByTime(140));
    expect(document.querySelector('.editor-dialog-backdrop')).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it('with reduced motion requested a closed dialog goes at once', () => {
    const media = vi.spyOn(window, 'matchMedia').mockImplementation(
      (query: string) => ({ matches: query.includes('reduce'), media: query }) as MediaQueryList,
    );
    onTestFinished(() => media.mockRestore());
    const { rerender } = render(<Dialogs first />);
    rerender(<Dialogs first={false} />);
    expect(document.querySelector('.editor-dialog-backdrop')).toBeNull();
  });

  it('menus and select lists leave the same way: the select in 120 ms, the action menu in 140 ms', () => {
    vi.useFakeTimers();
    onTestFinished(() => void vi.useRealTimers());
    render(
      <>
        <Select value="a" aria-label="画幅" onChange={() => undefined}>
          <option value="a">1:1</option>
          <option value="b">4:3</option>
        </Select>
        <ActionMenu label="管理" items={[{ label: '导出' }]} />
      </>,
    );
    fireEvent.click(screen.getByRole('button', { name: '画幅' }));
    const list = screen.getByRole('listbox');
    fireEvent.keyDown(list, { key: 'Escape' });
    expect(list.getAttribute('data-motion')).toBe('exit');
    act(() => vi.advanceTimersByTime(120));
    expect(list.isConnected).toBe(false);
    fireEvent.click(screen.getByRole('button', { name: '管理' }));
    const menu = screen.getByRole('menu');
    fireEvent.click(screen.getByRole('menuitem', { name: '导出' }));
    expect(menu.getAttribute('data-motion')).toBe('exit');
    act(() => vi.advanceTimersByTime(139));
    expect(menu.isConnected).toBe(true);
    act(() => vi.advanceTimersByTime(1));
    expect(menu.isConnected).toBe(false);
  });
});

describe('Select in a dialog', () => {
  it('Tab from the list goes to the next control the dialog would reach, and only once', () => {
    render(
      <ModalDialog title="设置" onClose={() => undefined}>
        <input aria-label="名称" />
        <Select value="a" aria-label="模型" onChange={() => undefined}>
          <option value="a">甲</option>
          <option value="b">乙</option>
        </Select>
        <button type="button" hidden>
          隐藏
        </button>
        <button type="button">保存</button>
      </ModalDialog>,
    );
    fireEvent.click(screen.getByRole('button', { name: '模型' }));
    const option = screen.getAllByRole('option')[0]!;
    option.focus();
    fireEvent.keyDown(option, { key: 'Tab' });
    // "保存" is the dialog's last control: its own Tab cycle must not move on to the first.
    expect(document.activeElement?.textContent).toBe('保存');
    fireEvent.click(screen.getByRole('button', { name: '模型' }));
    const again = screen.getAllByRole('option')[1]!;
    again.focus();
    fireEvent.keyDown(again, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(screen.getByLabelText('名称'));
  });

  it('the open list is placed again when the trigger changes size or place', () => {
    const observed: (() => void)[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: () => void) {
          observed.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    onTestFinished(() => void vi.unstubAllGlobals());
    render(
      <Select value="a" aria-label="清晰度" onChange={() => undefined}>
        <option value="a">2K</option>
      </Select>,
    );
    const trigger = screen.getByRole('button', { name: '清晰度' });
    let rect = { left: 10, top: 10, width: 120, height: 44 };
    trigger.getBoundingClientRect = () => ({ ...rect, right: rect.left + rect.width, bottom: rect.top + rect.height, x: rect.left, y: rect.top, toJSON: () => rect });
    fireEvent.click(trigger);
    const list = screen.getByRole('listbox');
    expect([list.style.left, list.style.width]).toEqual(['10px', '120px']);
    rect = { left: 200, top: 10, width: 180, height: 44 };
    act(() => observed.forEach((callback) => callback()));
    expect([list.style.left, list.style.width]).toEqual(['200px', '180px']);
  });
});
