export interface PanelRect {
  x: number;
  y: number;
  width: number;
  height: number;
}

export function defaultPanelRect(w: number, h: number): PanelRect {
  const width = Math.min(380, Math.max(0, w - 32));
  const height = Math.min(600, Math.max(0, h - 88));
  return { x: w - width - 16, y: h - height - 16, width, height };
}

export function clampPanelRect(rect: PanelRect, w: number, h: number): PanelRect {
  const maxW = Math.max(0, w - 32);
  const maxH = Math.max(0, h - 88);
  const width = Math.min(Math.max(rect.width, 320), maxW);
  const height = Math.min(Math.max(rect.height, 420), maxH);
  const x = Math.max(16, Math.min(rect.x, w - width - 16));
  const y = Math.max(16, Math.min(rect.y, h - height - 16));
  return { x, y, width, height };
}

export function expandedPanelRect(w: number, h: number): PanelRect {
  const width = Math.min(720, w - 32);
  return { x: w - width - 16, y: 72, width, height: h - 88 };
}

/** A stored rectangle, clamped; the default for anything unreadable. */
export function readPanelRect(stored: string | null, w: number, h: number): PanelRect {
  if (stored === null) return defaultPanelRect(w, h);
  try {
    const value = JSON.parse(stored) as Partial<PanelRect> | null;
    const finite = (n: unknown): n is number => typeof n === 'number' && Number.isFinite(n);
    if (!value || !finite(value.x) || !finite(value.y) || !finite(value.width) || !finite(value.height)) return defaultPanelRect(w, h);
    if (value.width <= 0 || value.height <= 0) return defaultPanelRect(w, h);
    return clampPanelRect({ x: value.x, y: value.y, width: value.width, height: value.height }, w, h);
  } catch {
    return defaultPanelRect(w, h);
  }
}

export type ResizeHandle = 'left' | 'top' | 'top-left';

/** Resizing from the left or top edge keeps the opposite edges in place. */
export function resizePanel(start: PanelRect, handle: ResizeHandle, dx: number, dy: number, w: number, h: number): PanelRect {
  let { x, y, width, height } = start;
  if (handle === 'left' || handle === 'top-left') {
    width = start.width - dx;
    x = start.x + dx;
  }
  if (handle === 'top' || handle === 'top-left') {
    height = start.height - dy;
    y = start.y + dy;
  }
  const clamped = clampPanelRect({ x, y, width, height }, w, h);
  if (handle === 'left' || handle === 'top-left') clamped.x = Math.max(16, start.x + start.width - clamped.width);
  if (handle === 'top' || handle === 'top-left') clamped.y = Math.max(16, start.y + start.height - clamped.height);
  return clamped;
}
