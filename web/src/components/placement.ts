export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

export interface Viewport {
  width: number;
  height: number;
}

const DEFAULT_MARGIN = 8;
const DEFAULT_GAP = 4;

/**
 * Places a popup below its trigger, or above it in the "available" direction
 * when the space below is too small and the space above is larger; the result
 * is kept inside the viewport with an 8 px margin (4 px gap) unless told otherwise.
 */
export function placePopup(
  trigger: Rect,
  menu: { width: number; height: number },
  viewport: Viewport,
  direction: 'below' | 'available' = 'available',
  { gap, margin }: { gap: number; margin: number } = { gap: DEFAULT_GAP, margin: DEFAULT_MARGIN },
): Rect {
  const below = viewport.height - (trigger.top + trigger.height) - gap - margin;
  const above = trigger.top - gap - margin;
  let height = Math.min(menu.height, Math.max(48, below), viewport.height - 2 * margin);
  let top = trigger.top + trigger.height + gap;
  if (direction === 'available' && below < menu.height && above > below) {
    height = Math.min(menu.height, above);
    top = trigger.top - gap - height;
  }
  const width = Math.min(menu.width, viewport.width - 2 * margin);
  const left = Math.min(Math.max(trigger.left, margin), viewport.width - margin - width);
  top = Math.min(Math.max(top, margin), viewport.height - margin - height);
  return { left, top, width, height };
}

/** Action menus: 232 px from the right edge at most, 48 px from the bottom, at least 40 px high. */
export function actionMenuPosition(point: { x: number; y: number }, viewport: Viewport): { left: number; top: number; maxHeight: number } {
  const left = Math.max(8, Math.min(point.x, viewport.width - 232));
  const top = Math.min(point.y, viewport.height - 48);
  const maxHeight = Math.max(40, viewport.height - top - 8);
  return { left, top, maxHeight };
}

/** Tooltips: 7 px below the button, above when that side has more room; clamped with 8 px. */
export function placeTooltip(trigger: Rect, tip: { width: number; height: number }, viewport: Viewport): Rect {
  const width = Math.min(tip.width, viewport.width - 16);
  const spaceBelow = viewport.height - (trigger.top + trigger.height) - 7;
  const spaceAbove = trigger.top - 7;
  let top = trigger.top + trigger.height + 7;
  if (spaceBelow < tip.height && spaceAbove > spaceBelow) top = trigger.top - 7 - tip.height;
  const left = Math.min(Math.max(trigger.left + trigger.width / 2 - width / 2, 8), viewport.width - 8 - width);
  top = Math.min(Math.max(top, 8), viewport.height - 8 - tip.height);
  return { left, top, width, height: tip.height };
}
