// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { columnCount, estimatedRowHeight, gridWindow, rowCount, spacerHeight, visibleRows, type GridMetrics, type GridWindow } from './gridWindow';

// Rows of 388 px with 12 px gaps: a row every 400 px.
const m = (columns: number): GridMetrics => ({ columns, rowHeight: 388, gap: 12 });

/** Grid height rebuilt from the window: spacers, rendered rows and a gap between any two grid rows. */
function laidOut(w: GridWindow, metrics: GridMetrics): number {
  const parts: number[] = [];
  w.segments.forEach((s, i) => {
    if (w.spacers[i] != null) parts.push(w.spacers[i]!);
    for (let r = s.firstRow; r < s.endRow; r += 1) parts.push(metrics.rowHeight);
  });
  const last = w.spacers[w.spacers.length - 1];
  if (last != null) parts.push(last);
  return parts.reduce((a, b) => a + b, 0) + Math.max(0, parts.length - 1) * metrics.gap;
}

describe('column count of repeat(auto-fill, minmax(220px, 1fr)) with 12 px gaps', () => {
  it.each([
    ['no width yet', 0, 1],
    ['narrower than one column', 150, 1],
    ['exactly one column', 220, 1],
    ['just short of two', 451, 1],
    ['exactly two (220 + 12 + 220)', 452, 2],
    ['a wide page', 1200, 5],
    ['resized narrower', 700, 3],
    ['not a number', Number.NaN, 1],
  ])('%s', (_name, width, columns) => {
    expect(columnCount(width, 220, 12)).toBe(columns);
  });
});

describe('rows in view for a scroll offset', () => {
  it.each([
    ['no cards', 0, 4, 0, 800, 2, { first: 0, end: 0 }],
    ['fewer cards than one row', 3, 4, 0, 800, 2, { first: 0, end: 1 }],
    ['top of a long grid', 5000, 4, 0, 800, 2, { first: 0, end: 4 }],
    ['the grid still below the viewport', 5000, 4, -1000, 800, 2, { first: 0, end: 2 }],
    ['in the middle', 5000, 4, 40_000, 800, 2, { first: 98, end: 104 }],
    ['an offset inside a row', 5000, 4, 40_390, 800, 0, { first: 100, end: 103 }],
    ['at the end, last row partial', 4999, 4, 499_200, 800, 2, { first: 1246, end: 1250 }],
    ['scrolled past the end', 48, 4, 100_000, 800, 2, { first: 11, end: 12 }],
    ['no viewport height', 48, 4, 800, 0, 0, { first: 2, end: 3 }],
  ])('%s', (_name, count, columns, top, height, overscan, range) => {
    expect(visibleRows(count, m(columns), top, height, overscan)).toEqual(range);
  });
});

describe('the window and its spacers', () => {
  it('an empty grid has nothing in it and no spacer', () => {
    expect(gridWindow(0, m(4), { first: 0, end: 3 })).toEqual({ rows: 0, segments: [], spacers: [null], height: 0 });
  });

  it('fewer cards than one row: one partial row, no spacer', () => {
    const w = gridWindow(3, m(4), { first: 0, end: 24 });
    expect(w.segments).toEqual([{ firstRow: 0, endRow: 1, start: 0, end: 3 }]);
    expect(w.spacers).toEqual([null, null]);
    expect(w.height).toBe(388);
  });

  it.each([
    ['the first rows', 5000, 4, { first: 0, end: 4 }, null, [[0, 16]], [null, 1246 * 400 - 12]],
    ['the middle', 5000, 4, { first: 98, end: 104 }, null, [[392, 416]], [98 * 400 - 12, 1146 * 400 - 12]],
    ['the end with a partial last row', 4999, 4, { first: 1246, end: 1250 }, null, [[4984, 4999]], [1246 * 400 - 12, null]],
    ['a range past the end is clamped', 48, 4, { first: 30, end: 40 }, null, [[44, 48]], [11 * 400 - 12, null]],
    ['a card pinned above the range', 5000, 4, { first: 98, end: 104 }, 5, [[4, 8], [392, 416]], [400 - 12, 96 * 400 - 12, 1146 * 400 - 12]],
    ['a card pinned below the range', 5000, 4, { first: 0, end: 4 }, 4998, [[0, 16], [4996, 5000]], [null, 1245 * 400 - 12, null]],
    ['a pinned card next to the range joins it', 5000, 4, { first: 98, end: 104 }, 391, [[388, 416]], [97 * 400 - 12, 1146 * 400 - 12]],
    ['a pinned card inside the range changes nothing', 5000, 4, { first: 98, end: 104 }, 400, [[392, 416]], [98 * 400 - 12, 1146 * 400 - 12]],
    ['a pinned card no longer shown is ignored', 48, 4, { first: 0, end: 4 }, 60, [[0, 16]], [null, 8 * 400 - 12]],
  ])('%s', (_name, count, columns, range, pinned, cards, spacers) => {
    const metrics = m(columns);
    const w = gridWindow(count, metrics, range, pinned);
    expect(w.segments.map((s) => [s.start, s.end])).toEqual(cards);
    expect(w.spacers).toEqual(spacers);
    expect(w.height).toBe(rowCount(count, columns) * 400 - 12);
    expect(laidOut(w, metrics)).toBe(w.height);
  });

  it('a resize to fewer columns keeps the grid as high as its rows and the same cards in the rows in view', () => {
    const wide = gridWindow(100, m(5), visibleRows(100, m(5), 2000, 800, 1));
    const narrow = gridWindow(100, m(2), visibleRows(100, m(2), 2000, 800, 1));
    expect(wide.height).toBe(20 * 400 - 12);
    expect(narrow.height).toBe(50 * 400 - 12);
    expect(narrow.segments[0]).toEqual({ firstRow: 4, endRow: 8, start: 8, end: 16 });
    expect(laidOut(narrow, m(2))).toBe(narrow.height);
  });

  it('every offset of a long grid lays out to the full height, and the card at the viewport top is in the window', () => {
    const metrics = m(3);
    for (let top = 0; top < 40_000; top += 777) {
      const w = gridWindow(301, metrics, visibleRows(301, metrics, top, 700, 2));
      expect(laidOut(w, metrics)).toBe(w.height);
      const atTop = Math.min(300, Math.floor(top / 400) * 3);
      expect(w.segments.some((s) => s.start <= atTop && atTop < s.end)).toBe(true);
    }
  });

  it.each([
    [0, null],
    [1, 388],
    [3, 3 * 388 + 2 * 12],
  ])('a spacer for %i rows is %s px', (rows, height) => {
    expect(spacerHeight(rows, m(4))).toBe(height);
  });

  it('the first guess of a row is the column width and the lines below', () => {
    expect(estimatedRowHeight(1200, 5, 12, 190)).toBe(230 + 190);
    expect(estimatedRowHeight(0, 1, 12, 190)).toBe(190);
  });
});
