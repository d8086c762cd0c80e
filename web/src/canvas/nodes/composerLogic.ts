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

/**
 * The dock under the node body (or under its result strip when that reaches
 * lower), above the node when it does not fit below, kept 12 px inside the
 * canvas. All boxes are in canvas coordinates.
 */
export function placeComposerDock(canvas: { width: number; height: number }, body: Box, stripBottom: number | null, dockHeight: number): DockPlace {
  const width = Math.min(560, Math.max(240, canvas.width - 24));
  const maxHeight = Math.max(180, canvas.height - 24);
  const height = Math.min(dockHeight, maxHeight);
  const left = clamp(body.left + body.width / 2 - width / 2, 12, canvas.width - 12 - width);
  const below = Math.max(body.top + body.height, stripBottom ?? -Infinity) + 14;
  const top = below + height <= canvas.height - 12 ? below : body.top - 14 - height;
  return { left, top: clamp(top, 12, canvas.height - 12 - height), width, maxHeight };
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
