import {
  Children,
  isValidElement,
  useCallback,
  useEffect,
  useId,
  useLayoutEffect,
  useRef,
  useState,
  type ComponentPropsWithRef,
  type CSSProperties,
  type KeyboardEvent,
  type SyntheticEvent,
  type ReactElement,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';
import { enclosingModal, focusableIn, openModals } from './focus';
import { Icon } from './Icon';
import { ExitPresence, useMotionLayer } from './motion';
import { placePopup } from './placement';

interface OptionProps {
  value: string;
  disabled?: boolean;
  children?: ReactNode;
}

export interface SelectProps {
  value: string;
  onChange: (event: { target: { value: string } }) => void;
  children: ReactNode;
  id?: string;
  title?: string;
  style?: CSSProperties;
  tabIndex?: number;
  disabled?: boolean;
  'aria-label'?: string;
  'aria-describedby'?: string;
  className?: string;
}

function readOptions(children: ReactNode) {
  const options: { value: string; label: ReactNode; disabled: boolean }[] = [];
  Children.forEach(children, (child) => {
    if (!isValidElement(child)) return;
    const props = (child as ReactElement<OptionProps>).props;
    options.push({ value: String(props.value), label: props.children ?? String(props.value), disabled: Boolean(props.disabled) });
  });
  return options;
}

/** The listbox, marked for its exit motion like every other layer. */
function SelectList(props: ComponentPropsWithRef<'ul'>) {
  return <ul {...props} {...useMotionLayer()} />;
}

export function Select(props: SelectProps) {
  const { value, onChange, disabled } = props;
  const options = readOptions(props.children);
  const [open, setOpen] = useState(false);
  const [box, setBox] = useState<{ left: number; top: number; width: number; height: number } | null>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const listRef = useRef<HTMLUListElement>(null);
  const listId = useId();
  const selected = options.find((o) => o.value === value) ?? options[0];

  const place = useCallback(() => {
    const trigger = triggerRef.current;
    const list = listRef.current;
    if (!trigger) return;
    const r = trigger.getBoundingClientRect();
    const height = Math.min(260, list?.scrollHeight ?? 260);
    setBox(placePopup({ left: r.left, top: r.top, width: r.width, height: r.height }, { width: r.width, height }, { width: window.innerWidth, height: window.innerHeight }));
  }, []);

  useLayoutEffect(() => {
    if (open) place();
  }, [open, place, options.length]);

  // A trigger that moves or grows, or a list whose options change size, is
  // followed (resize and scroll are handled with the other listeners below).
  useEffect(() => {
    if (!open || typeof ResizeObserver !== 'function') return;
    const observer = new ResizeObserver(() => place());
    if (triggerRef.current) observer.observe(triggerRef.current);
    if (listRef.current) observer.observe(listRef.current);
    return () => observer.disconnect();
  }, [open, place]);

  const enabledItems = () => Array.from(listRef.current?.querySelectorAll<HTMLElement>('[role="option"]:not([aria-disabled="true"])') ?? []);

  const close = useCallback((refocus: boolean) => {
    setOpen(false);
    if (refocus) triggerRef.current?.focus();
  }, []);

  useEffect(() => {
    if (!open) return;
    const outside = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!triggerRef.current?.contains(target) && !listRef.current?.contains(target)) setOpen(false);
    };
    const again = () => place();
    document.addEventListener('pointerdown', outside, true);
    window.addEventListener('resize', again);
    window.addEventListener('scroll', again, true);
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('resize', again);
      window.removeEventListener('scroll', again, true);
    };
  }, [open, place]);

  const openAndFocus = (which: 'first' | 'last') => {
    setOpen(true);
    // Two frames: the list is rendered and placed before it takes the focus.
    requestAnimationFrame(() =>
      requestAnimationFrame(() => {
        const items = enabledItems();
        (which === 'first' ? items[0] : items[items.length - 1])?.focus();
      }),
    );
  };

  const choose = (next: string) => {
    onChange({ target: { value: next } });
    close(true);
  };

  const moveFocusFrom = (backwards: boolean) => {
    const trigger = triggerRef.current;
    if (!trigger) return;
    const all = focusableIn(enclosingModal(trigger) ?? document).filter((el) => !listRef.current?.contains(el));
    const index = all.indexOf(trigger);
    all[index + (backwards ? -1 : 1)]?.focus();
  };

  const onListKey = (event: KeyboardEvent<HTMLUListElement>) => {
    const items = enabledItems();
    const index = items.indexOf(document.activeElement as HTMLElement);
    if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
      event.preventDefault();
      const step = event.key === 'ArrowDown' ? 1 : -1;
      items[(index + step + items.length) % items.length]?.focus();
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close(true);
    } else if (event.key === 'Tab') {
      // Taken here: the dialog's own Tab cycle must not move the focus a second time.
      event.preventDefault();
      setOpen(false);
      moveFocusFrom(event.shiftKey);
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      const focused = document.activeElement as HTMLElement | null;
      const chosen = focused?.dataset.value;
      if (chosen !== undefined) choose(chosen);
    }
  };

  const inTopDialog = () => {
    const dialogs = openModals();
    const own = enclosingModal(triggerRef.current);
    return dialogs.length === 0 || own === dialogs[dialogs.length - 1];
  };

  const stop = (event: SyntheticEvent) => event.stopPropagation();

  return (
    <>
      <button
        ref={triggerRef}
        type="button"
        id={props.id}
        title={props.title}
        style={props.style}
        tabIndex={props.tabIndex}
        disabled={disabled}
        className={`select-trigger${props.className ? ` ${props.className}` : ''}`}
        data-value={selected?.value ?? ''}
        aria-haspopup="listbox"
        aria-expanded={open}
        aria-controls={open ? listId : undefined}
        aria-label={props['aria-label']}
        aria-describedby={props['aria-describedby']}
        onClick={() => setOpen((was) => !was)}
        onKeyDown={(event) => {
          if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
            event.preventDefault();
            openAndFocus(event.key === 'ArrowDown' ? 'first' : 'last');
          } else if (event.key === 'Escape' && open) {
            event.preventDefault();
            event.stopPropagation();
            close(true);
          }
        }}
      >
        <span className="select-trigger-label">{selected?.label}</span>
        <Icon name="chevronDown" size={12} />
      </button>
      {createPortal(
        <ExitPresence duration={120}>
          {open ? (
            <SelectList
              ref={listRef}
              id={listId}
              role="listbox"
              className="select-menu"
              data-select-menu="true"
              style={box ? { left: box.left, top: box.top, width: box.width, maxHeight: box.height, zIndex: inTopDialog() ? 10000 : 170 } : { visibility: 'hidden' }}
              onKeyDown={onListKey}
              onPointerDown={stop}
              onClick={stop}
              onWheel={stop}
            >
              {options.map((option) => (
                <li
                  key={option.value}
                  role="option"
                  tabIndex={-1}
                  className="select-option"
                  data-value={option.value}
                  aria-selected={option.value === selected?.value}
                  aria-disabled={option.disabled || undefined}
                  onClick={() => {
                    if (!option.disabled) choose(option.value);
                  }}
                >
                  <span>{option.label}</span>
                  {option.value === selected?.value ? <Icon name="check" size={12} /> : null}
                </li>
              ))}
            </SelectList>
          ) : null}
        </ExitPresence>,
        document.body,
      )}
    </>
  );
}
