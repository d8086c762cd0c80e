import { useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from './Icon';
import { ExitPresence, MotionLayer } from './motion';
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

type MenuPosition = { left: number; top: number; maxHeight: number };

export function ActionMenu({ items, label, children, className, at, onClose }: ActionMenuProps) {
  const viewport = () => ({ width: window.innerWidth, height: window.innerHeight });
  // The place is known before the menu is drawn: a menu still hidden for
  // placing cannot take the focus, and the keys would stay on the trigger.
  const [pos, setPos] = useState<MenuPosition | null>(() => (at ? actionMenuPosition(at, viewport()) : null));
  const [stack, setStack] = useState<ActionMenuItem[][]>([]);
  const triggerRef = useRef<HTMLButtonElement>(null);
  const menuRef = useRef<HTMLDivElement>(null);
  const open = pos !== null;
  const current = stack.length > 0 ? stack[stack.length - 1]! : items;
  const shown: ActionMenuItem[] = stack.length > 0 ? [{ label: '返回', action: () => setStack((s) => s.slice(0, -1)) }, ...current] : current;

  const openBelowTrigger = () => {
    const r = triggerRef.current?.getBoundingClientRect();
    setPos(actionMenuPosition(r ? { x: r.left, y: r.bottom + 4 } : { x: 8, y: 8 }, viewport()));
  };

  const close = useCallback(() => {
    setPos(null);
    setStack([]);
    onClose?.();
  }, [onClose]);

  useEffect(() => {
    if (at) setPos(actionMenuPosition(at, { width: window.innerWidth, height: window.innerHeight }));
  }, [at]);

  useLayoutEffect(() => {
    if (!open) return;
    menuRef.current?.querySelector<HTMLElement>('[role^="menuitem"]:not([disabled])')?.focus();
  }, [open, stack.length]);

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
        // Handled here: an enclosing dialog neither closes nor moves the focus.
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
    // The leaving menu is inert; the focus goes back before the action, so a
    // dialog the action opens returns it there.
    triggerRef.current?.focus({ preventScroll: true });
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
          onClick={() => (open ? close() : openBelowTrigger())}
          onKeyDown={(event) => {
            if (event.key === 'Enter' || event.key === ' ' || event.key === 'ArrowDown') {
              event.preventDefault();
              if (!open) openBelowTrigger();
            }
          }}
        >
          {children ?? <Icon name="more" />}
        </button>
      )}
      {createPortal(
        <ExitPresence>
          {pos ? (
            <MotionLayer
              ref={menuRef}
              role="menu"
              aria-label={label}
              className="action-menu"
              style={{ left: pos.left, top: pos.top, maxHeight: pos.maxHeight }}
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
            </MotionLayer>
          ) : null}
        </ExitPresence>,
        document.body,
      )}
    </>
  );
}
