import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from './Icon';
import { actionMenuPosition } from './placement';

export interface ActionMenuItem {
  label: string;
  action?: () => void;
  description?: string;
  disabled?: boolean;
  title?: string;
  danger?: boolean;
  separatorBefore?: boolean;
  checked?: boolean;
  items?: ActionMenuItem[];
}

export interface ActionMenuProps {
  items: ActionMenuItem[];
  label: string;
  children?: ReactNode;
  className?: string;
  /** Opens at this point (right clicks) instead of below the trigger. */
  at?: { x: number; y: number } | null;
  onClose?: () => void;
}

export function ActionMenu({ items, label, children, className, at, onClose }: ActionMenuProps) {
  const [open, setOpen] = useState(Boolean(at));
  const [stack, setStack] = useState<ActionMenuItem[][]>([]);
  const [pos, setPos] = useState<{ left: number; top: number; maxHeight: number } | null>(null);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const current = stack.length > 0 ? stack[stack.length - 1]! : items;
  const shown: ActionMenuItem[] = stack.length > 0 ? [{ label: '返回', action: () => setStack((s) => s.slice(0, -1)) }, ...current] : current;

  const close = useCallback(() => {
    setOpen(false);
    setStack([]);
    onClose?.();
  }, [onClose]);

  useEffect(() => {
    if (at) setOpen(true);
  }, [at]);

  useLayoutEffect(() => {
    if (!open) return;
    const point = at ?? (() => {
      const r = triggerRef.current?.getBoundingClientRect();
      return r ? { x: r.left, y: r.bottom + 4 } : { x: 8, y: 8 };
    })();
    setPos(actionMenuPosition(point, { width: window.innerWidth, height: window.innerHeight }));
    const first = menuRef.current?.querySelector<HTMLElement>('[role^="menuitem"]:not([disabled])');
    first?.focus();
  }, [open, at, stack.length]);

  useEffect(() => {
    if (!open) return;
    const outside = (event: PointerEvent) => {
      const target = event.target as Node;
      if (!menuRef.current?.contains(target) && !triggerRef.current?.contains(target)) close();
    };
    document.addEventListener('pointerdown', outside, true);
    window.addEventListener('resize', close);
    return () => {
      document.removeEventListener('pointerdown', outside, true);
      window.removeEventListener('resize', close);
    };
  }, [open, close]);

  const enabled = () => Array.from(menuRef.current?.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([disabled])') ?? []);

  const onKey = (event: KeyboardEvent) => {
    const list = enabled();
    const index = list.indexOf(document.activeElement as HTMLElement);
    const focusAt = (i: number) => list[(i + list.length) % list.length]?.focus();
    switch (event.key) {
      case 'ArrowDown':
        event.preventDefault();
        focusAt(index + 1);
        break;
      case 'ArrowUp':
        event.preventDefault();
        focusAt(index - 1);
        break;
      case 'Home':
        event.preventDefault();
        focusAt(0);
        break;
      case 'End':
        event.preventDefault();
        focusAt(list.length - 1);
        break;
      case 'Escape':
      case 'Tab':
        event.preventDefault();
        close();
        triggerRef.current?.focus();
        break;
      case 'ArrowLeft':
        if (stack.length > 0) {
          event.preventDefault();
          setStack((s) => s.slice(0, -1));
        }
        break;
      case 'ArrowRight': {
        const item = shown[Number((document.activeElement as HTMLElement | null)?.dataset.index)];
        if (item?.items?.length) {
          event.preventDefault();
          setStack((s) => [...s, item.items!]);
        }
        break;
      }
    }
  };

  const run = (item: ActionMenuItem, index: number) => {
    if (item.disabled) return;
    if (stack.length > 0 && index === 0) {
      setStack((s) => s.slice(0, -1));
      return;
    }
    if (item.items?.length) {
      setStack((s) => [...s, item.items!]);
      return;
    }
    close();
    item.action?.();
  };

  return (
    <>
      {at ? null : (
        <button
          ref={triggerRef}
          type="button"
          className={className ?? 'button ghost'}
          aria-haspopup="menu"
          aria-expanded={open}
          aria-label={label}
          onClick={() => (open ? close() : setOpen(true))}
          onKeyDown={(event) => {
            if (event.key === 'Enter' || event.key === ' ' || event.key === 'ArrowDown') {
              event.preventDefault();
              setOpen(true);
            }
          }}
        >
          {children ?? <Icon name="more" />}
        </button>
      )}
      {open
        ? createPortal(
            <div
              ref={menuRef}
              role="menu"
              aria-label={label}
              className="action-menu"
              data-motion="open"
              style={pos ? { left: pos.left, top: pos.top, maxHeight: pos.maxHeight } : { visibility: 'hidden' }}
              onKeyDown={onKey}
            >
              {shown.map((item, index) => (
                <div key={`${stack.length}-${index}`}>
                  {item.separatorBefore ? <div className="action-menu-separator" role="separator" /> : null}
                  <button
                    type="button"
                    role={item.checked !== undefined ? 'menuitemcheckbox' : 'menuitem'}
                    aria-checked={item.checked}
                    className={`action-menu-item${item.danger ? ' is-danger' : ''}`}
                    disabled={item.disabled}
                    title={item.title}
                    data-index={index}
                    onClick={() => run(item, index)}
                  >
                    {item.checked ? <Icon name="check" size={12} /> : null}
                    <span>
                      {item.label}
                      {item.description ? <span className="action-menu-description">{item.description}</span> : null}
                    </span>
                    {item.items?.length ? <Icon name="arrow" size={12} /> : null}
                  </button>
                </div>
              ))}
            </div>,
            document.body,
          )
        : null}
    </>
  );
}
