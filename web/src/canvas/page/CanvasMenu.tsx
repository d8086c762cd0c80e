// The create and context menus of the canvas: placed at the pointer and kept
// inside the window, first item focused, arrows, Home and End move, Escape
// closes and gives the focus back, Tab closes.

import { useLayoutEffect, useRef, useState, type ReactNode } from 'react';

export interface CanvasMenuItem {
  key: string;
  label: string;
  section?: string;
  /** Drawn before the label (the create menu's node kinds). */
  icon?: ReactNode;
  onChoose: () => void;
}

export interface CanvasMenuProps {
  className: string;
  label: string;
  title?: ReactNode;
  x: number;
  y: number;
  groups: { label?: string; items: CanvasMenuItem[] }[];
  onClose: () => void;
}

export function CanvasMenu({ className, label, title, x, y, groups, onClose }: CanvasMenuProps) {
  const ref = useRef<HTMLDivElement>(null);
  const returnTo = useRef<HTMLElement | null>(null);
  const [place, setPlace] = useState({ left: x, top: y, maxHeight: 0 });

  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    returnTo.current = (el.ownerDocument.activeElement as HTMLElement | null) ?? null;
    const fit = () => {
      const w = el.offsetWidth;
      const h = el.scrollHeight;
      const maxHeight = window.innerHeight - 16;
      setPlace({
        left: Math.max(8, Math.min(x, window.innerWidth - 8 - w)),
        top: Math.max(8, Math.min(y, window.innerHeight - 8 - Math.min(h, maxHeight))),
        maxHeight,
      });
    };
    fit();
    el.querySelector<HTMLElement>('[role="menuitem"]')?.focus({ preventScroll: true });
    window.addEventListener('resize', fit);
    return () => window.removeEventListener('resize', fit);
  }, [x, y]);

  const close = (restore: boolean) => {
    onClose();
    if (restore) returnTo.current?.focus({ preventScroll: true });
  };

  const onKeyDown = (e: React.KeyboardEvent) => {
    const items = [...(ref.current?.querySelectorAll<HTMLElement>('[role="menuitem"]') ?? [])];
    const at = items.indexOf(document.activeElement as HTMLElement);
    const go = (i: number) => items[(i + items.length) % items.length]?.focus();
    if (e.key === 'ArrowDown') go(at + 1);
    else if (e.key === 'ArrowUp') go(at < 0 ? items.length - 1 : at - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(items.length - 1);
    else if (e.key === 'Escape') close(true);
    else if (e.key === 'Tab') close(false);
    else return;
    e.preventDefault();
    e.stopPropagation();
  };

  return (
    <>
      <div className="canvas-create-menu-backdrop" onMouseDown={() => close(false)} />
      <div
        ref={ref}
        className={className}
        role="menu"
        aria-label={label}
        style={{ position: 'fixed', left: place.left, top: place.top, maxHeight: place.maxHeight || undefined, overflowY: 'auto' }}
        onKeyDown={onKeyDown}
      >
        {title ? <div className="canvas-menu__title">{title}</div> : null}
        {groups.map((group, gi) => (
          <div key={group.label ?? gi} role="group" aria-label={group.label} className="canvas-menu__group">
            {group.label ? <div className="canvas-menu__group-label">{group.label}</div> : null}
            {group.items.map((item) => (
              <button
                key={item.key}
                type="button"
                role="menuitem"
                className="canvas-menu__item"
                tabIndex={-1}
                onClick={() => {
                  close(false);
                  item.onChoose();
                }}
              >
                {item.icon}
                {item.label}
              </button>
            ))}
          </div>
        ))}
      </div>
    </>
  );
}
