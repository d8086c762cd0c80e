// The React binding of the grid window: the grid's width from a
// ResizeObserver, its row height measured from the cards it holds, the rows
// near the scroller's viewport, and the focused card kept in the document.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type FocusEvent, type RefCallback } from 'react';
import { columnCount, estimatedRowHeight, gridWindow, visibleRows, type GridMetrics, type GridWindow, type RowRange } from './gridWindow';

export interface GridWindowOptions {
  /** Cards in the grid (those shown; the rest of the records are not counted). */
  count: number;
  minColumn: number;
  gap: number;
  /** Rows kept either side of the viewport. */
  overscan: number;
  /** Height of a card's lines below its square thumbnail, for the guess before a measurement. */
  below: number;
  /** Another card form (another mode of the page): the row height is measured again. */
  form: string;
  /** The attribute naming a card, and where a key's card is (-1: not shown). */
  keyAttribute: string;
  indexOf(key: string): number;
  /** The scrolling ancestor. */
  scroller(grid: HTMLElement): HTMLElement | null;
}

export interface GridWindowBinding {
  ref: RefCallback<HTMLElement>;
  window: GridWindow;
  metrics: GridMetrics;
  /** The measured row height the cards are held to (0: none yet). */
  rowHeight: number;
  onFocus(event: FocusEvent<HTMLElement>): void;
  onBlur(event: FocusEvent<HTMLElement>): void;
}

const FIRST_ROWS = 24;
const sameRange = (a: RowRange, b: RowRange) => a.first === b.first && a.end === b.end;
const SPACER = 'data-grid-spacer';

export function useGridWindow(options: GridWindowOptions): GridWindowBinding {
  const { count, minColumn, gap, overscan, below, form, keyAttribute, indexOf, scroller } = options;
  const [grid, setGrid] = useState<HTMLElement | null>(null);
  const [width, setWidth] = useState(0);
  // A height belongs to the width and form it was measured at.
  const [measured, setMeasured] = useState({ key: '', height: 0 });
  // The viewport against the grid as last read (null: not yet).
  const [seen, setSeen] = useState<{ top: number; height: number } | null>(null);
  const [pinnedKey, setPinnedKey] = useState<string | null>(null);
  const measureKey = `${form}|${width}`;
  const rowHeight = measured.key === measureKey ? measured.height : 0;

  const metrics = useMemo<GridMetrics>(() => {
    const columns = columnCount(width, minColumn, gap);
    return { columns, gap, rowHeight: rowHeight || estimatedRowHeight(width, columns, gap, below) };
  }, [width, minColumn, gap, rowHeight, below]);

  // The rows follow from the viewport during render: a new count or row
  // height needs no second pass. Before the first read: the first cards.
  const range = seen ? visibleRows(count, metrics, seen.top, seen.height, overscan) : { first: 0, end: FIRST_ROWS };
  const current = useRef({ count, metrics, overscan, range });
  current.current = { count, metrics, overscan, range };

  // Read once a frame at most; a new viewport renders only when it shows other rows.
  const read = useCallback(() => {
    // A page kept mounted while hidden has no boxes: nothing to read.
    if (!grid || grid.getClientRects().length === 0) return;
    const frame = scroller(grid);
    const next = frame
      ? { top: frame.getBoundingClientRect().top - grid.getBoundingClientRect().top, height: frame.clientHeight }
      : { top: -grid.getBoundingClientRect().top, height: window.innerHeight };
    const { count: n, metrics: m, overscan: o, range: shown } = current.current;
    if (!sameRange(shown, visibleRows(n, m, next.top, next.height, o))) setSeen(next);
  }, [grid, scroller]);

  useLayoutEffect(() => {
    if (!grid) return;
    const width = grid.getBoundingClientRect().width;
    if (width > 0) setWidth(width);
    read();
  }, [grid, read]);

  useEffect(() => {
    if (!grid) return;
    const frame = scroller(grid);
    let pending = 0;
    const onScroll = () => {
      if (!pending)
        pending = requestAnimationFrame(() => {
          pending = 0;
          read();
        });
    };
    const target: HTMLElement | Window = frame ?? window;
    target.addEventListener('scroll', onScroll, { passive: true });
    window.addEventListener('resize', onScroll);
    const observer =
      typeof ResizeObserver === 'undefined'
        ? null
        : new ResizeObserver((entries) => {
            const box = entries[entries.length - 1]?.contentRect;
            if (box && box.width > 0) setWidth((w) => (Math.abs(w - box.width) < 0.5 ? w : box.width));
            onScroll();
          });
    observer?.observe(grid);
    return () => {
      target.removeEventListener('scroll', onScroll);
      window.removeEventListener('resize', onScroll);
      observer?.disconnect();
      cancelAnimationFrame(pending);
    };
  }, [grid, scroller, read]);

  const pinned = pinnedKey === null ? null : indexOf(pinnedKey);
  const win = useMemo(() => gridWindow(count, metrics, range, pinned !== null && pinned >= 0 ? pinned : null), [count, metrics, range, pinned]);

  // Every row is held to the tallest card seen at this width and form, so
  // rows are of one height and the spacers' arithmetic holds. The cards'
  // sizes come from an observer, after layout: reading them here would lay
  // out the page once more each frame.
  const tallest = useRef({ key: measureKey, height: 0 });
  const cards = useRef<{ observer: ResizeObserver | null; seen: Set<Element> }>({ observer: null, seen: new Set() });
  useEffect(() => {
    if (typeof ResizeObserver === 'undefined') return;
    const held = cards.current;
    held.observer = new ResizeObserver((entries) => {
      let height = tallest.current.height;
      for (const e of entries) height = Math.max(height, e.borderBoxSize?.[0]?.blockSize ?? e.target.getBoundingClientRect().height);
      if (height <= tallest.current.height) return;
      tallest.current.height = height;
      const key = tallest.current.key;
      setMeasured({ key, height: Math.ceil(height - 0.01) });
    });
    return () => {
      held.observer?.disconnect();
      held.observer = null;
      held.seen.clear();
    };
  }, []);
  useLayoutEffect(() => {
    const { observer, seen } = cards.current;
    if (!grid || !observer) return;
    if (tallest.current.key !== measureKey) {
      // Another width or form: every card is measured afresh.
      tallest.current = { key: measureKey, height: 0 };
      for (const el of seen) observer.unobserve(el);
      seen.clear();
    }
    const now = new Set<Element>();
    for (const child of Array.from(grid.children)) if (!child.hasAttribute(SPACER)) now.add(child);
    for (const el of seen) if (!now.has(el)) observer.unobserve(el);
    for (const el of now) if (!seen.has(el)) observer.observe(el);
    cards.current.seen = now;
  }, [grid, win, measureKey]);

  const onFocus = useCallback(
    (event: FocusEvent<HTMLElement>) => {
      const key = (event.target as Element).closest(`[${keyAttribute}]`)?.getAttribute(keyAttribute) ?? null;
      setPinnedKey(key);
    },
    [keyAttribute],
  );
  const onBlur = useCallback((event: FocusEvent<HTMLElement>) => {
    const next = event.relatedTarget as Node | null;
    if (!next || !event.currentTarget.contains(next)) setPinnedKey(null);
  }, []);

  return { ref: setGrid, window: win, metrics, rowHeight, onFocus, onBlur };
}

/** Marks a spacer row: not measured as a card. */
export const spacerProps = { [SPACER]: 'true', 'aria-hidden': true, role: 'presentation' } as const;
