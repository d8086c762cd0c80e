// Windowing of a CSS grid of equal rows: which rows are in the document for a
// scroll offset, and the spacer rows standing in for the others, so the
// grid's height, and where each row would be, stay what the whole grid has.
//
// The grid holds its cards and full-width spacer rows; the grid's row gap
// sits between any two of them. A spacer standing in for k rows is therefore
// k rows and the k - 1 gaps between them high.

export interface GridMetrics {
  columns: number;
  /** A row's height without the gap; every row has it. */
  rowHeight: number;
  gap: number;
}

/** Rows [firstRow, endRow) and the cards [start, end) they hold. */
export interface GridSegment {
  firstRow: number;
  endRow: number;
  start: number;
  end: number;
}

export interface GridWindow {
  rows: number;
  segments: GridSegment[];
  /** Before each segment and after the last; null where no row is left out (a spacer there would add a gap). */
  spacers: (number | null)[];
  /** The whole grid's height. */
  height: number;
}

export interface RowRange {
  first: number;
  end: number;
}

/** Columns of `repeat(auto-fill, minmax(minColumn, 1fr))` with that gap in a grid that wide. */
export function columnCount(width: number, minColumn: number, gap: number): number {
  if (!(width > 0) || !(minColumn > 0)) return 1;
  return Math.max(1, Math.floor((width + Math.max(0, gap)) / (minColumn + Math.max(0, gap))));
}

export function rowCount(count: number, columns: number): number {
  return count > 0 ? Math.ceil(count / Math.max(1, columns)) : 0;
}

/** The rows seen from `top` (the viewport's top less the grid's, in px) over `height` px, with `overscan` rows either side; never empty while there are rows. */
export function visibleRows(count: number, metrics: GridMetrics, top: number, height: number, overscan: number): RowRange {
  const rows = rowCount(count, metrics.columns);
  if (rows === 0) return { first: 0, end: 0 };
  const pitch = Math.max(1, metrics.rowHeight + metrics.gap);
  const seenFirst = Math.floor(top / pitch);
  const seenEnd = Math.ceil((top + Math.max(0, height)) / pitch);
  const first = clamp(seenFirst - overscan, 0, rows - 1);
  const end = clamp(seenEnd + overscan, first + 1, rows);
  return { first, end };
}

/** Height of a spacer for `skipped` rows. */
export function spacerHeight(skipped: number, metrics: GridMetrics): number | null {
  return skipped > 0 ? skipped * metrics.rowHeight + (skipped - 1) * metrics.gap : null;
}

/**
 * The segments in the document: the range, and the row of `pinned` (a card
 * index, e.g. the focused card) when it lies outside it, so that card stays
 * where it is in the document while the user scrolls away.
 */
export function gridWindow(count: number, metrics: GridMetrics, range: RowRange, pinned: number | null = null): GridWindow {
  const columns = Math.max(1, metrics.columns);
  const rows = rowCount(count, columns);
  const height = rows > 0 ? rows * metrics.rowHeight + (rows - 1) * metrics.gap : 0;
  if (rows === 0) return { rows, segments: [], spacers: [null], height };
  const first = clamp(range.first, 0, rows - 1);
  const end = clamp(range.end, first + 1, rows);
  const spans: [number, number][] = [[first, end]];
  if (pinned !== null && pinned >= 0 && pinned < count) {
    const row = Math.floor(pinned / columns);
    if (row < first - 1) spans.unshift([row, row + 1]);
    else if (row === first - 1) spans[0] = [row, end];
    else if (row === end) spans[0] = [first, end + 1];
    else if (row > end) spans.push([row, row + 1]);
  }
  const segments = spans.map(([a, b]) => ({ firstRow: a, endRow: b, start: a * columns, end: Math.min(count, b * columns) }));
  const spacers: (number | null)[] = [];
  let at = 0;
  for (const s of segments) {
    spacers.push(spacerHeight(s.firstRow - at, metrics));
    at = s.endRow;
  }
  spacers.push(spacerHeight(rows - at, metrics));
  return { rows, segments, spacers, height };
}

/** A first guess of a row's height before one was measured: a square thumbnail of the column's width and a card's lines. */
export function estimatedRowHeight(width: number, columns: number, gap: number, below: number): number {
  const column = columns > 0 && width > 0 ? (width - (columns - 1) * gap) / columns : 0;
  return Math.max(1, Math.round(column + below));
}

function clamp(v: number, lo: number, hi: number): number {
  return Math.min(hi, Math.max(lo, v));
}
