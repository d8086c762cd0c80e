import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { Spinner } from './Button';
import { Icon } from './Icon';

export interface PromptEditorProps {
  value: string;
  onChange?: (value: string) => void;
  placeholder?: string;
  className?: string;
  readOnly?: boolean;
  disabled?: boolean;
  loading?: boolean;
  loadingLabel?: string;
  name?: string;
}

const FOCUSABLE = 'button:not([disabled]), textarea';

export function PromptEditor({
  value,
  onChange,
  placeholder,
  className,
  readOnly = false,
  disabled = false,
  loading = false,
  loadingLabel = 'AI 正在处理…',
  name = '提示词',
}: PromptEditorProps) {
  const [text, setText] = useState(value);
  const [enlarged, setEnlarged] = useState(false);
  const composing = useRef(false);
  const inlineRef = useRef<HTMLTextAreaElement>(null);
  const modalRef = useRef<HTMLDivElement>(null);
  const locked = readOnly || disabled || loading || !onChange;

  useEffect(() => {
    if (!composing.current) setText(value);
  }, [value]);

  useEffect(() => {
    if (!enlarged) return;
    const previous = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    modalRef.current?.querySelector('textarea')?.focus();
    return () => {
      document.body.style.overflow = previous;
      inlineRef.current?.focus({ preventScroll: true });
    };
  }, [enlarged]);

  const handlers = {
    value: text,
    readOnly: locked,
    disabled,
    placeholder,
    onChange: (event: { target: { value: string } }) => {
      setText(event.target.value);
      if (!composing.current && !locked) onChange?.(event.target.value);
    },
    onCompositionStart: () => {
      composing.current = true;
    },
    onCompositionEnd: (event: { currentTarget: HTMLTextAreaElement }) => {
      composing.current = false;
      setText(event.currentTarget.value);
      if (!locked) onChange?.(event.currentTarget.value);
    },
  };

  const openLarge = () => {
    if (!composing.current) setEnlarged(true);
  };

  const modalKeys = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      setEnlarged(false);
    } else if (event.key === 'Tab') {
      const items = Array.from(modalRef.current?.querySelectorAll<HTMLElement>(FOCUSABLE) ?? []);
      if (items.length === 0) return;
      const index = items.indexOf(document.activeElement as HTMLElement);
      event.preventDefault();
      const next = event.shiftKey ? (index <= 0 ? items.length - 1 : index - 1) : (index + 1) % items.length;
      items[next]?.focus();
    }
  };

  return (
    <div className={`prompt-editor${className ? ` ${className}` : ''}`}>
      <textarea
        ref={inlineRef}
        aria-label={name}
        {...handlers}
        onDoubleClick={openLarge}
        onKeyDown={(event) => {
          if (event.key === 'Enter' && event.altKey) {
            event.preventDefault();
            openLarge();
          }
        }}
      />
      {loading ? (
        <div className="prompt-editor-loading" role="status">
          <Spinner />
          <span>{loadingLabel}</span>
        </div>
      ) : null}
      {enlarged
        ? createPortal(
            <div
              className="prompt-editor-modal"
              role="dialog"
              aria-modal="true"
              aria-label={`放大编辑${name}`}
              onMouseDown={(event) => {
                if (event.target === event.currentTarget) setEnlarged(false);
              }}
              onKeyDown={modalKeys}
            >
              <div ref={modalRef} className="prompt-editor-modal-panel">
                <header className="editor-dialog-header">
                  <h2>{name}</h2>
                  <button type="button" className="editor-dialog-close" aria-label="关闭放大提示词" onClick={() => setEnlarged(false)}>
                    <Icon name="close" size={12} />
                    <span>关闭</span>
                  </button>
                </header>
                <textarea aria-label={name} {...handlers} />
              </div>
            </div>,
            document.body,
          )
        : null}
    </div>
  );
}
