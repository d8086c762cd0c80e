import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, useState, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { Icon } from '../Icon';
import { Select } from '../Select';
import { safeMediaSource } from '../ResultMedia';
import {
  BACKGROUND_NAMES,
  actualScale,
  constrain,
  doubleClickScale,
  fitFactor,
  initialViewer,
  percentText,
  pictureMaxScale,
  usableSources,
  viewerReducer,
  wheelFactor,
  zoomAt,
  type PanZoomState,
  type ViewerSource,
} from './panZoom';

export type { ViewerSource } from './panZoom';

const STEP = 1.25;
const PAN_STEP = 40;

/** What a pane offers the toolbar and the keys. */
interface PaneOps {
  zoom(factor: number): void;
  fit(): void;
  actual(): void;
  pan(dx: number, dy: number): void;
  save(): void;
  restore(): void;
}

function PanZoomImage({ src, label, onError, register, onPercent }: { src: string; label: string; onError(): void; register(ops: PaneOps | null): void; onPercent?(text: string): void }) {
  const areaRef = useRef<HTMLDivElement>(null);
  const imgRef = useRef<HTMLImageElement>(null);
  const state = useRef<PanZoomState>({ s: 1, x: 0, y: 0 });
  const saved = useRef<PanZoomState | null>(null);
  const natural = useRef({ width: 0, height: 0 });
  const fit = useRef(1);
  const frame = useRef(0);
  const drag = useRef<{ id: number; x: number; y: number; sx: number; sy: number; moved: boolean } | null>(null);
  const [ready, setReady] = useState(false);
  const [panning, setPanning] = useState(false);

  const areaSize = () => ({ width: areaRef.current?.clientWidth ?? 0, height: areaRef.current?.clientHeight ?? 0 });
  const contentSize = () => ({ width: natural.current.width * fit.current, height: natural.current.height * fit.current });

  const paint = useCallback(() => {
    if (frame.current) return;
    frame.current = requestAnimationFrame(() => {
      frame.current = 0;
      const img = imgRef.current;
      if (!img) return;
      const { s, x, y } = state.current;
      img.style.transform = `translate(${x}px, ${y}px) scale(${s})`;
      onPercent?.(percentText(s, fit.current));
    });
  }, [onPercent]);

  const set = useCallback(
    (next: PanZoomState, animated: boolean) => {
      imgRef.current?.classList.toggle('is-resetting', animated);
      state.current = constrain(next, contentSize(), areaSize());
      paint();
    },
    [paint],
  );

  const zoom = useCallback(
    (factor: number, point = { x: 0, y: 0 }, animated = false) => {
      set(zoomAt(state.current, factor, point, 1, pictureMaxScale(fit.current)), animated);
    },
    [set],
  );

  const layout = useCallback(() => {
    const img = imgRef.current;
    if (!img || !natural.current.width) return;
    fit.current = fitFactor(natural.current, areaSize());
    img.style.width = `${natural.current.width * fit.current}px`;
    img.style.height = `${natural.current.height * fit.current}px`;
    set({ s: 1, x: 0, y: 0 }, false);
  }, [set]);

  useEffect(() => {
    const area = areaRef.current;
    if (!area || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => requestAnimationFrame(layout));
    observer.observe(area);
    return () => observer.disconnect();
  }, [layout]);

  useEffect(() => {
    register({
      zoom: (f) => zoom(f, undefined, true),
      fit: () => set({ s: 1, x: 0, y: 0 }, true),
      actual: () => set({ s: actualScale(fit.current), x: 0, y: 0 }, true),
      pan: (dx, dy) => set({ ...state.current, x: state.current.x + dx, y: state.current.y + dy }, false),
      save: () => {
        saved.current = { ...state.current };
        set({ s: actualScale(fit.current), x: 0, y: 0 }, false);
      },
      restore: () => {
        if (saved.current) set(saved.current, true);
        saved.current = null;
      },
    });
    return () => register(null);
  }, [register, set, zoom]);

  useEffect(() => () => cancelAnimationFrame(frame.current), []);

  useEffect(() => {
    const area = areaRef.current;
    if (!area) return;
    const onWheel = (event: WheelEvent) => {
      if (!ready) return;
      event.preventDefault();
      const rect = area.getBoundingClientRect();
      const scale = area.offsetWidth ? rect.width / area.offsetWidth : 1;
      const point = { x: (event.clientX - rect.left - rect.width / 2) / scale, y: (event.clientY - rect.top - rect.height / 2) / scale };
      zoom(wheelFactor(event.deltaY, event.deltaMode, event.ctrlKey), point);
    };
    area.addEventListener('wheel', onWheel, { passive: false });
    return () => area.removeEventListener('wheel', onWheel);
  }, [ready, zoom]);

  return (
    <div
      ref={areaRef}
      className={`proofing-pane-area${panning ? ' is-panning' : ''}`}
      data-ready={ready ? 'true' : 'false'}
      onPointerDown={(e) => {
        if (e.button !== 0 || state.current.s <= 1) return;
        drag.current = { id: e.pointerId, x: e.clientX, y: e.clientY, sx: state.current.x, sy: state.current.y, moved: false };
        e.currentTarget.setPointerCapture?.(e.pointerId);
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d || d.id !== e.pointerId) return;
        const dx = e.clientX - d.x;
        const dy = e.clientY - d.y;
        if (!d.moved && Math.hypot(dx, dy) <= 3) return;
        d.moved = true;
        setPanning(true);
        set({ s: state.current.s, x: d.sx + dx, y: d.sy + dy }, false);
      }}
      onPointerUp={() => {
        setPanning(false);
        setTimeout(() => (drag.current = null), 0);
      }}
      onPointerCancel={() => {
        drag.current = null;
        setPanning(false);
      }}
    >
      <img
        ref={imgRef}
        className="proofing-image"
        src={src}
        alt={label}
        draggable={false}
        onLoad={(e) => {
          natural.current = { width: e.currentTarget.naturalWidth, height: e.currentTarget.naturalHeight };
          setReady(true);
          layout();
        }}
        onError={() => {
          setReady(false);
          onError();
        }}
        onDoubleClick={(e) => {
          e.stopPropagation();
          if (!ready || drag.current?.moved) return;
          set({ s: doubleClickScale(state.current.s, 1, fit.current), x: 0, y: 0 }, true);
        }}
      />
    </div>
  );
}

function Pane({ source, side, compare, swapped, register, onPercent }: { source: ViewerSource; side: 'left' | 'right'; compare: boolean; swapped: boolean; register(side: string, ops: PaneOps | null): void; onPercent?(t: string): void }) {
  const [state, setState] = useState<'normal' | 'fallback' | 'unavailable'>('normal');
  useEffect(() => setState('normal'), [source.id, source.src]);
  const primary = safeMediaSource(source.src);
  const fallback = safeMediaSource(source.fallbackSrc);
  const address = state === 'normal' ? primary || fallback : state === 'fallback' ? fallback : '';
  const fail = () => setState((s) => (s === 'normal' && fallback && fallback !== primary ? 'fallback' : 'unavailable'));
  const reg = useCallback((ops: PaneOps | null) => register(side, ops), [register, side]);
  if (!address) {
    return (
      <div className="proofing-pane is-unavailable" role="img" aria-label={source.label}>
        <Icon name="warning" size={28} />
        <span>媒体无法加载</span>
      </div>
    );
  }
  return (
    <div className="proofing-pane" data-side={side}>
      {source.mediaType === 'video' ? (
        <video className="proofing-video" src={address} controls autoPlay playsInline aria-label={source.label} onError={fail} />
      ) : (
        <PanZoomImage key={`${side}:${address}:${compare}:${swapped}`} src={address} label={source.label} onError={fail} register={reg} onPercent={onPercent} />
      )}
    </div>
  );
}

const TEXT_TARGET = 'input, textarea, select, button, [contenteditable="true"], [role="combobox"]';

export interface ProofingViewerProps {
  sources: readonly ViewerSource[];
  initialIndex?: number;
  initialCompare?: boolean;
  restoreFocusRef?: RefObject<HTMLElement | null>;
  onClose(): void;
  onReuse?(source: ViewerSource): void;
  onFavorite?(source: ViewerSource): void;
  onEagle?(source: ViewerSource): void;
}

export function ProofingViewer({ sources: given, initialIndex = 0, initialCompare = false, restoreFocusRef, onClose, onReuse, onFavorite, onEagle }: ProofingViewerProps) {
  const sources = usableSources(given);
  const count = sources.length;
  const [view, dispatch] = useReducer(viewerReducer, undefined, () => initialViewer(count, initialIndex, initialCompare));
  const [percent, setPercent] = useState('100%');
  const [menuOpen, setMenuOpen] = useState(false);
  const stageRef = useRef<HTMLDivElement>(null);
  const moreRef = useRef<HTMLButtonElement>(null);
  const panes = useRef(new Map<string, PaneOps>());
  const spaceHeld = useRef<'fit' | 'actual' | null>(null);
  const register = useCallback((side: string, ops: PaneOps | null) => {
    if (ops) panes.current.set(side, ops);
    else panes.current.delete(side);
  }, []);
  const all = (fn: (ops: PaneOps) => void) => panes.current.forEach(fn);
  const current = sources[view.index];
  const partner = sources[view.partner];
  const actions = !!(onReuse || onFavorite || onEagle);

  useLayoutEffect(() => {
    const restore = restoreFocusRef?.current ?? (document.activeElement as HTMLElement | null);
    const overflow = document.body.style.overflow;
    document.body.style.overflow = 'hidden';
    const frame = requestAnimationFrame(() => stageRef.current?.focus());
    return () => {
      cancelAnimationFrame(frame);
      document.body.style.overflow = overflow;
      if (restore && restore.isConnected) restore.focus();
    };
  }, [restoreFocusRef]);

  const setMode = useCallback((mode: 'fit' | 'actual') => {
    dispatch({ type: 'mode', mode });
    panes.current.forEach((p) => (mode === 'fit' ? p.fit() : p.actual()));
  }, []);

  useEffect(() => {
    const endSpace = () => {
      if (spaceHeld.current === null) return;
      const mode = spaceHeld.current;
      spaceHeld.current = null;
      dispatch({ type: 'mode', mode });
      panes.current.forEach((p) => p.restore());
    };
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') {
        event.preventDefault();
        if (menuOpen) {
          setMenuOpen(false);
          moreRef.current?.focus();
        } else onClose();
        return;
      }
      const target = event.target as Node | null;
      const inside = !target || target === document || target === document.body || target === (window as unknown) || !!stageRef.current?.closest('.proofing-viewer')?.contains(target);
      if (event.key === 'Tab') {
        const root = stageRef.current?.closest('.proofing-viewer');
        const focusable = root ? [...root.querySelectorAll<HTMLElement>('button:not([disabled]), select:not([disabled]), [tabindex="0"]')].filter((el) => !el.hidden) : [];
        if (focusable.length === 0) return;
        const first = focusable[0]!;
        const last = focusable[focusable.length - 1]!;
        if (!event.shiftKey && document.activeElement === last) {
          event.preventDefault();
          first.focus();
        } else if (event.shiftKey && document.activeElement === first) {
          event.preventDefault();
          last.focus();
        }
        return;
      }
      if (!inside || (target instanceof Element && target.closest(TEXT_TARGET))) return;
      const k = event.key;
      if (k === '+' || k === '=') all((p) => p.zoom(STEP));
      else if (k === '-') all((p) => p.zoom(1 / STEP));
      else if (k === '0') setMode('fit');
      else if (event.shiftKey && k.startsWith('Arrow')) {
        const d = { ArrowLeft: [PAN_STEP, 0], ArrowRight: [-PAN_STEP, 0], ArrowUp: [0, PAN_STEP], ArrowDown: [0, -PAN_STEP] }[k];
        if (d) all((p) => p.pan(d[0]!, d[1]!));
      } else if (event.repeat) return;
      else if (k === 'ArrowLeft' && count >= 2) dispatch({ type: 'go', delta: -1, count });
      else if (k === 'ArrowRight' && count >= 2) dispatch({ type: 'go', delta: 1, count });
      else if (k === ' ') {
        event.preventDefault();
        if (spaceHeld.current === null) {
          spaceHeld.current = view.mode;
          dispatch({ type: 'mode', mode: 'actual' });
          all((p) => p.save());
        }
      } else if ((k === 'e' || k === 'E') && onFavorite && current) onFavorite(current);
      else if ((k === 'a' || k === 'A') && onEagle && current) onEagle(current);
      else return;
      event.preventDefault();
    };
    const onKeyUp = (event: KeyboardEvent) => {
      if (event.key === ' ') endSpace();
    };
    const onHidden = () => document.visibilityState === 'hidden' && endSpace();
    window.addEventListener('keydown', onKey);
    window.addEventListener('keyup', onKeyUp);
    window.addEventListener('blur', endSpace);
    document.addEventListener('visibilitychange', onHidden);
    return () => {
      window.removeEventListener('keydown', onKey);
      window.removeEventListener('keyup', onKeyUp);
      window.removeEventListener('blur', endSpace);
      document.removeEventListener('visibilitychange', onHidden);
    };
  }, [count, current, menuOpen, onClose, onEagle, onFavorite, setMode, view.mode]);

  if (!current) return null;
  const left = view.compare && view.swapped ? partner ?? current : current;
  const right = view.compare ? (view.swapped ? current : partner ?? current) : null;
  const [bgLong, bgShort] = BACKGROUND_NAMES[view.background];
  const closeOnDouble = (e: React.MouseEvent) => {
    if ((e.target as Element).closest('img, video, button, input, select, textarea, [role="combobox"], [role="listbox"], [role="menu"], .proofing-viewer-title')) return;
    onClose();
  };

  return createPortal(
    <div
      className="proofing-backdrop"
      onPointerDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={`proofing-viewer bg-${view.background}${view.compare ? ' is-compare' : ''}`} role="dialog" aria-modal="true" aria-labelledby="proofing-viewer-title" onDoubleClick={closeOnDouble}>
        <header className="proofing-viewer-header">
          <h2 id="proofing-viewer-title" className="proofing-viewer-title">
            {view.compare ? 'A/B 对比' : current.label}
          </h2>
          <div className="proofing-viewer-toolbar" role="toolbar">
            <button type="button" className="button ghost" aria-label="缩小图片" title="缩小图片" onClick={() => all((p) => p.zoom(1 / STEP))}>
              <Icon name="minus" />
            </button>
            {!view.compare ? <span className="proofing-viewer-percent">{percent}</span> : null}
            <button type="button" className="button ghost" aria-label="放大图片" title="放大图片" onClick={() => all((p) => p.zoom(STEP))}>
              <Icon name="plus" />
            </button>
            <button type="button" className="button ghost" aria-pressed={view.mode === 'fit'} onClick={() => setMode('fit')}>
              适合
            </button>
            <button type="button" className="button ghost" aria-pressed={view.mode === 'actual'} onClick={() => setMode('actual')}>
              1:1
            </button>
            <button
              type="button"
              className="button ghost"
              onClick={() => {
                dispatch({ type: 'reset' });
                all((p) => p.fit());
              }}
            >
              重置
            </button>
            <button type="button" className="button ghost" aria-label={`切换背景，当前${bgLong}`} onClick={() => dispatch({ type: 'background' })}>
              背景 · {bgShort}
            </button>
            {count >= 2 ? (
              <>
                <button type="button" className="button ghost" onClick={() => dispatch({ type: 'go', delta: -1, count })}>
                  上一张
                </button>
                <button type="button" className="button ghost" onClick={() => dispatch({ type: 'go', delta: 1, count })}>
                  下一张
                </button>
                <button type="button" className="button ghost" aria-pressed={view.compare} onClick={() => dispatch({ type: 'compare' })}>
                  A/B
                </button>
              </>
            ) : null}
            {actions ? (
              <button ref={moreRef} type="button" className="button ghost" aria-haspopup="menu" aria-expanded={menuOpen} onClick={() => setMenuOpen((o) => !o)}>
                更多
              </button>
            ) : null}
            <button type="button" className="button ghost" aria-label="关闭预览" title="关闭预览" onClick={onClose}>
              <Icon name="close" />
            </button>
          </div>
          {menuOpen ? (
            <div className="proofing-viewer-more-menu" role="menu">
              {(
                [
                  ['复用提示词', onReuse],
                  ['收藏', onFavorite],
                  ['保存到 Eagle', onEagle],
                ] as const
              )
                .filter(([, fn]) => !!fn)
                .map(([label, fn], i) => (
                  <button
                    key={label}
                    type="button"
                    role="menuitem"
                    autoFocus={i === 0}
                    onClick={() => {
                      setMenuOpen(false);
                      fn!(current);
                    }}
                  >
                    {label}
                  </button>
                ))}
            </div>
          ) : null}
        </header>
        {view.compare && count >= 2 ? (
          <div className="proofing-viewer-compare-controls">
            <label>
              选择右侧素材
              <Select aria-label="选择右侧素材" value={String(view.partner)} onChange={(e) => dispatch({ type: 'partner', value: Number(e.target.value), count })}>
                {sources.map((s, i) => (
                  <option key={s.id} value={i} disabled={i === view.index}>
                    {s.label}
                  </option>
                ))}
              </Select>
            </label>
            <button type="button" className="button ghost" onClick={() => dispatch({ type: 'swap' })}>
              交换左右
            </button>
          </div>
        ) : null}
        <div ref={stageRef} className="proofing-stage" tabIndex={-1}>
          <Pane key={`left:${left.id}`} source={left} side="left" compare={view.compare} swapped={view.swapped} register={register} onPercent={view.compare ? undefined : setPercent} />
          {right ? <Pane key={`right:${right.id}`} source={right} side="right" compare={view.compare} swapped={view.swapped} register={register} /> : null}
        </div>
      </div>
    </div>,
    document.body,
  );
}
