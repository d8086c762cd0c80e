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
