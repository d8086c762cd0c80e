import { createContext, useCallback, useContext, useEffect, useLayoutEffect, useRef, useState, type PointerEvent as ReactPointerEvent, type ReactNode } from 'react';
import type { Preferences } from '../lib/services';
import {
  clampPanelRect,
  defaultPanelRect,
  expandedPanelRect,
  readPanelRect,
  resizePanel,
  type PanelRect,
  type ResizeHandle,
} from './floatingPanel';

const INTERACTIVE = 'button, input, select, textarea, a, summary';

/** `place` gives the window's first place and the one "reset" returns to; a page may keep its own controls clear. */
export function useFloatingPanel(storageKey: string, visible: boolean, prefs: Preferences, place: (w: number, h: number) => PanelRect = defaultPanelRect) {
  const size = () => ({ w: window.innerWidth, h: window.innerHeight });
  const [rect, setRect] = useState<PanelRect>(() => {
    const stored = prefs.get(storageKey);
    return stored === null ? place(size().w, size().h) : readPanelRect(stored, size().w, size().h);
  });
  const [expanded, setExpanded] = useState(false);
  // What `place` keeps clear may be laid out in the same commit as the window: place it again once it is.
  useLayoutEffect(() => {
    if (prefs.get(storageKey) === null) setRect(place(window.innerWidth, window.innerHeight));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const update = useCallback(
    (next: PanelRect) => {
      setRect(next);
      prefs.set(storageKey, JSON.stringify(next));
    },
    [prefs, storageKey],
  );

  useEffect(() => {
    if (!visible) return;
    const onResize = () => setRect((r) => clampPanelRect(r, window.innerWidth, window.innerHeight));
    onResize();
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, [visible]);

  const reset = () => {
    setExpanded(false);
    update(place(window.innerWidth, window.innerHeight));
  };
  const shown = expanded ? expandedPanelRect(window.innerWidth, window.innerHeight) : rect;
  const isDefault = !expanded && JSON.stringify(rect) === JSON.stringify(place(window.innerWidth, window.innerHeight));
  return { rect: shown, expanded, setRect: update, toggle: () => setExpanded((e) => !e), reset, isDefault };
}

/** What a floating window offers the panel inside it, for its header buttons. */
export interface FloatingWindowControls {
  expanded: boolean;
  /** The window is at its default place and size. */
  isDefault: boolean;
  toggle(): void;
  reset(): void;
}

const FloatingWindowContext = createContext<FloatingWindowControls | null>(null);

/** The floating window around this component, or null when it is not in one. */
export function useFloatingWindow(): FloatingWindowControls | null {
  return useContext(FloatingWindowContext);
}

export function FloatingPanel({
  panel,
  className,
  title,
  children,
  hidden,
}: {
  panel: ReturnType<typeof useFloatingPanel>;
  className?: string;
  title: ReactNode;
  children: ReactNode;
  hidden?: boolean;
}) {
  const drag = useRef<{ kind: 'move' | ResizeHandle; x: number; y: number; start: PanelRect } | null>(null);
  const [dragging, setDragging] = useState(false);

  useEffect(() => {
    if (!dragging) return;
    const move = (event: PointerEvent) => {
      const d = drag.current;
      if (!d) return;
      const dx = event.clientX - d.x;
      const dy = event.clientY - d.y;
      const w = window.innerWidth;
      const h = window.innerHeight;
      panel.setRect(
        d.kind === 'move' ? clampPanelRect({ ...d.start, x: d.start.x + dx, y: d.start.y + dy }, w, h) : resizePanel(d.start, d.kind, dx, dy, w, h),
      );
    };
    const up = () => {
      drag.current = null;
      setDragging(false);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
    };
  }, [dragging, panel]);

  const begin = (kind: 'move' | ResizeHandle) => (event: ReactPointerEvent) => {
    if (event.button !== 0) return;
    if (kind === 'move' && (panel.expanded || (event.target as HTMLElement).closest(INTERACTIVE))) return;
    event.preventDefault();
    drag.current = { kind, x: event.clientX, y: event.clientY, start: panel.rect };
    setDragging(true);
  };

  const { x, y, width, height } = panel.rect;
  const controls: FloatingWindowControls = { expanded: panel.expanded, isDefault: panel.isDefault, toggle: panel.toggle, reset: panel.reset };
  return (
    <aside
      className={`assistant-floating${className ? ` ${className}` : ''}${dragging ? ' is-dragging' : ''}`}
      hidden={hidden}
      style={{ left: x, top: y, width, height, userSelect: dragging ? 'none' : undefined }}
    >
      <header
        className="assistant-floating-header"
        onPointerDown={begin('move')}
        onDoubleClick={(event) => {
          if (!(event.target as HTMLElement).closest('button')) panel.toggle();
        }}
      >
        {title}
      </header>
      <div className="assistant-floating-body">
        <FloatingWindowContext.Provider value={controls}>{children}</FloatingWindowContext.Provider>
      </div>
      <span className="assistant-floating-handle left" onPointerDown={begin('left')} />
      <span className="assistant-floating-handle top" onPointerDown={begin('top')} />
      <span className="assistant-floating-handle top-left" onPointerDown={begin('top-left')} />
    </aside>
  );
}
