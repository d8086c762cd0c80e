// Pan and zoom arithmetic of the proofing viewer's panes, without the DOM.

export interface PanZoomState {
  s: number;
  x: number;
  y: number;
}

export interface Size {
  width: number;
  height: number;
}

export function constrain(state: PanZoomState, content: Size, area: Size): PanZoomState {
  const maxX = Math.max(0, (content.width * state.s - area.width) / 2);
  const maxY = Math.max(0, (content.height * state.s - area.height) / 2);
  return { s: state.s, x: Math.min(maxX, Math.max(-maxX, state.x)), y: Math.min(maxY, Math.max(-maxY, state.y)) };
}

/** Zoom by a factor about a point given relative to the area's centre; the point stays put. */
export function zoomAt(state: PanZoomState, factor: number, point: { x: number; y: number }, minScale: number, maxScale: number): PanZoomState {
  let s = Math.min(maxScale, Math.max(minScale, state.s * factor));
  if (s < minScale * 1.02) s = minScale;
  const ratio = s / state.s;
  return { s, x: point.x - (point.x - state.x) * ratio, y: point.y - (point.y - state.y) * ratio };
}

/** The share of the area a natural-size picture is fitted into (never above 1). */
export const fitFactor = (natural: Size, area: Size) =>
  natural.width > 0 && natural.height > 0 ? Math.min(1, area.width / natural.width, area.height / natural.height) : 1;

/** The picture pane's top scale: four times natural size, but 8..32 times the fitted size. */
export const pictureMaxScale = (f: number) => Math.max(8, Math.min(32, 4 / f));

/** Scale at which the picture shows at its natural pixel size. */
export const actualScale = (f: number) => Math.min(32, Math.max(1, 1 / f));

export const percentText = (s: number, f: number) => `${Math.round(s * f * 100)}%`;

/** Wheel zoom factor: lines count 33 pixels, Ctrl makes it five times as strong. */
export function wheelFactor(deltaY: number, deltaMode: number, ctrl: boolean): number {
  const k = deltaMode === 1 ? 33 : 1;
  const m = ctrl ? 5 : 1;
  return Math.min(2, Math.max(0.5, Math.exp(-deltaY * k * 0.002 * m)));
}

/** The double click's target: a zoomed picture is reset; else pixel size, or 2x when already natural. */
export function doubleClickScale(current: number, minScale: number, f: number): number {
  if (current > minScale) return minScale;
  return f >= 1 ? 2 : actualScale(f);
}

// ---- viewer state ----------------------------------------------------------

export type Background = 'dark' | 'white' | 'neutral';
export const nextBackground: Record<Background, Background> = { dark: 'white', white: 'neutral', neutral: 'dark' };
export const BACKGROUND_NAMES: Record<Background, [string, string]> = { dark: ['深色', '深'], white: ['白色', '白'], neutral: ['灰色', '灰'] };

export interface ViewerSource {
  id: string;
  src?: string;
  fallbackSrc?: string;
  mediaType?: 'image' | 'video';
  label: string;
  prompt?: string;
}

export function usableSources(sources: readonly ViewerSource[]): ViewerSource[] {
  return sources.filter((s) => s.src || s.fallbackSrc).map((s) => (s.src ? s : { ...s, src: s.fallbackSrc }));
}

export interface ViewerState {
  index: number;
  partner: number;
  mode: 'fit' | 'actual';
  background: Background;
  compare: boolean;
  swapped: boolean;
}

export const nextIndex = (i: number, n: number) => (n === 0 ? 0 : (i + 1) % n);

export function initialViewer(count: number, initialIndex: number, initialCompare: boolean): ViewerState {
  const index = Math.min(Math.max(0, Math.floor(initialIndex) || 0), Math.max(0, count - 1));
  return { index, partner: nextIndex(index, count), mode: 'fit', background: 'dark', compare: initialCompare && count >= 2, swapped: false };
}

export type ViewerAction =
  | { type: 'go'; delta: 1 | -1; count: number }
  | { type: 'partner'; value: number | null; count: number }
  | { type: 'compare' }
  | { type: 'swap' }
  | { type: 'mode'; mode: 'fit' | 'actual' }
  | { type: 'background' }
  | { type: 'reset' };

export function viewerReducer(state: ViewerState, action: ViewerAction): ViewerState {
  switch (action.type) {
    case 'go': {
      if (action.count < 2) return state;
      const index = (state.index + action.delta + action.count) % action.count;
      const partner = state.partner === index || state.partner >= action.count ? nextIndex(index, action.count) : state.partner;
      return { ...state, index, partner, mode: 'fit' };
    }
    case 'partner': {
      const v = action.value;
      const partner = v === null || v === state.index || v < 0 || v >= action.count ? nextIndex(state.index, action.count) : v;
      return { ...state, partner, mode: 'fit' };
    }
    case 'compare':
      return { ...state, compare: !state.compare, mode: 'fit' };
    case 'swap':
      return { ...state, swapped: !state.swapped, mode: 'fit' };
    case 'mode':
      return { ...state, mode: action.mode };
    case 'background':
      return { ...state, background: nextBackground[state.background] };
    case 'reset':
      return { ...state, mode: 'fit', background: 'dark' };
  }
}
