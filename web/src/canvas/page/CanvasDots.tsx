// The dotted background while the canvas is zoomed out. React Flow's own
// background redraws its pattern over the whole pane on every pan and zoom
// frame; here the dots are drawn once per zoom tier on a layer of their own,
// and the view's moves only move and scale that layer.

import { useStoreApi, type ReactFlowState } from '@xyflow/react';
import { useId, useLayoutEffect, useRef } from 'react';

/** Where the layer of dots drawn `gap` apart at `tier` goes for the view `transform` (x, y, zoom). */
export function dotsLayerTransform(transform: readonly [number, number, number], gap: number, tier: number): string {
  const [x, y, zoom] = transform;
  const period = gap * zoom;
  // React Flow's dots: centred half a gap before each multiple of the gap, half a dot in
  const start = (v: number) => ((((v - period / 2) % period) + period) % period) - period;
  return `translate(${start(x)}px, ${start(y)}px) scale(${zoom / tier})`;
}

/** The dots `gap` apart, `size` across, as React Flow draws them at `tier`, moved with the view. */
export function CanvasDots({ gap, size, tier }: { gap: number; size: number; tier: number }) {
  const store = useStoreApi();
  const layer = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const place = (s: ReactFlowState) => {
      if (layer.current) layer.current.style.transform = dotsLayerTransform(s.transform, gap, tier);
    };
    place(store.getState());
    return store.subscribe((s, prev) => {
      if (s.transform !== prev.transform) place(s);
    });
  }, [store, gap, tier]);
  const period = gap * tier;
  const radius = (size * tier) / 2;
  // every open project keeps its canvas mounted: each its own pattern
  const id = `canvas-dots${useId().replace(/[^\w-]/g, '')}`;
  return (
    <div ref={layer} className="canvas-dots" style={{ width: `calc(100% + ${2 * period}px)`, height: `calc(100% + ${2 * period}px)` }} aria-hidden="true">
      <svg width="100%" height="100%">
        <pattern id={id} width={period} height={period} patternUnits="userSpaceOnUse">
          <circle cx={radius} cy={radius} r={radius} />
        </pattern>
        <rect width="100%" height="100%" fill={`url(#${id})`} />
      </svg>
    </div>
  );
}
