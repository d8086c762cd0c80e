// Where the composer dock goes, how a dragged reference card lands, and the
// result preview's zoom limits: the parts of the node components that are plain
// arithmetic.

export interface Box {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface DockPlace {
  left: number;
  top: number;
  width: number;
  maxHeight: number;
}

const clamp = (v: number, lo: number, hi: number) => Math.max(lo, Math.min(v, Math.max(lo, hi)));

/** What the dock must leave uncovered besides the canvas edges. */
export interface DockAvoid {
  /** The bottom of the node's head: the dock never covers the node's title and tools. */
  headBottom?: number;
  /** Boxes the dock never covers: the top tools and the run panels' lane. */
  obstacles?: readonly Box[];
}

const MARGIN = 12;
const GAP = 14;
/** The least height a dock beside its node is squeezed to (it scrolls inside), the least the dock ever gets. */
const MIN_BESIDE_HEIGHT = 180;

const overlaps = (a: Box, b: Box) => a.left < b.left + b.width && b.left < a.left + a.width && a.top < b.top + b.height && b.top < a.top + a.height;

/**
 * The dock under the node body (or under its result strip when that reaches
 * lower), else above the node, else beside it (right, then left), never over
 * the node's head nor the boxes to avoid, kept 12 px inside the canvas. All
 * boxes are in canvas coordinates.
 */
export function placeComposerDock(canvas: { width: number; height: number }, body: Box, stripBottom: number | null, dockHeight: number, avoid: DockAvoid = {}): DockPlace {
  const width = Math.min(560, Math.max(240, canvas.width - 2 * MARGIN));
  const maxHeight = Math.max(180, canvas.height - 2 * MARGIN);
  const height = Math.min(dockHeight, maxHeight);
  const obstacles = avoid.obstacles ?? [];
  const maxLeft = canvas.width - MARGIN - width;
  const clear = (b: Box) => !obstacles.some((o) => overlaps(b, o));
  const inside = (b: Box) => b.left >= MARGIN && b.top >= MARGIN && b.left + b.width <= canvas.width - MARGIN && b.top + b.height <= canvas.height - MARGIN;

  // At this height: the centred place, else the nearest one beside an obstacle that clears them all.
  const settle = (top: number): Box | null => {
    const centred = clamp(body.left + body.width / 2 - width / 2, MARGIN, maxLeft);
    const lefts = [centred, ...obstacles.flatMap((o) => [o.left - MARGIN - width, o.left + o.width + MARGIN])]
      .map((l) => clamp(l, MARGIN, maxLeft))
      .sort((x, y) => Math.abs(x - centred) - Math.abs(y - centred));
    for (const left of lefts) {
      const box = { left, top, width, height };
      if (inside(box) && clear(box)) return box;
    }
    return null;
  };
  const below = Math.max(body.top + body.height, stripBottom ?? -Infinity) + GAP;
  const vertical = settle(below) ?? settle(body.top - GAP - height);
  if (vertical) return { left: vertical.left, top: vertical.top, width, maxHeight };

  // Beside the node (right, then left), from the node's top down between the obstacles in its column; squeezed (it scrolls) when short of room.
  const headBottom = avoid.headBottom ?? body.top;
  const beside = (wanted: number) => {
    const fits = wanted >= MARGIN && wanted <= maxLeft;
    const left = clamp(wanted, MARGIN, maxLeft);
    // a dock that cannot clear the node sideways still leaves its head visible
    let floor = fits ? MARGIN : Math.max(MARGIN, headBottom + GAP);
    let top = fits ? clamp(body.top, MARGIN, canvas.height - MARGIN - height) : floor;
    let bottom = canvas.height - MARGIN;
    const inColumn = obstacles.filter((o) => o.left < left + width && left < o.left + o.width).sort((x, y) => x.top - y.top);
    for (const o of inColumn) {
      if (o.top + o.height <= top || o.top >= bottom) continue;
      if (o.top <= top) top = floor = o.top + o.height + MARGIN;
      else bottom = o.top - MARGIN;
    }
    if (top + height > bottom) top = Math.max(floor, bottom - height);
    return { left, top, fits, room: bottom - top };
  };
  const sides = [beside(body.left + body.width + GAP), beside(body.left - GAP - width)];
  const enough = (c: (typeof sides)[number]) => c.fits && c.room >= height;
  const chosen = sides.find(enough) ?? [...sides].sort((x, y) => Number(y.fits) - Number(x.fits) || y.room - x.room)[0]!;
  return { left: chosen.left, top: chosen.top, width, maxHeight: Math.min(maxHeight, Math.max(chosen.room, MIN_BESIDE_HEIGHT)) };
}

/** The slot a dragged card drops into: the first card whose middle lies right of the pointer, else the end. */
export function dropSlot(middles: readonly number[], pointerX: number): number {
  const at = middles.findIndex((m) => m > pointerX);
  return at === -1 ? middles.length : at;
}

/** The order after moving the item at `from` into `slot` (a slot counted before the move). */
export function moveToSlot<T>(items: readonly T[], from: number, slot: number): T[] {
  const out = items.slice();
  const [moved] = out.splice(from, 1);
  out.splice(slot > from ? slot - 1 : slot, 0, moved as T);
  return out;
}

export const ZOOM_MIN = 1;
export const ZOOM_MAX = 8;
export const ZOOM_STEP = 1.25;
