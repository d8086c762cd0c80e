// The floating composer of a generate or video node ("图片创作坞",
// "视频创作坞"): drawn above the page next to its node, placed again
// whenever the view, the node, the dock or the window changes.

import { useStore } from '@xyflow/react';
import { useCallback, useLayoutEffect, useRef, useState, type ReactNode, type SyntheticEvent } from 'react';
import { createPortal } from 'react-dom';
import { placeComposerDock, type DockPlace } from './composerLogic';

const stop = (e: SyntheticEvent) => e.stopPropagation();

export interface ComposerDockProps {
  nodeId: string;
  label: string;
  onClose(): void;
  children: ReactNode;
}

// within this canvas: a hidden canvas of another project may hold a node with the same id
const nodeElement = (flow: ParentNode | null, nodeId: string) => [...(flow ?? document).querySelectorAll<HTMLElement>('.react-flow__node')].find((el) => el.getAttribute('data-id') === nodeId) ?? null;

function unionOf(elements: HTMLCollection | undefined): { left: number; top: number; right: number; bottom: number } | null {
  let out: { left: number; top: number; right: number; bottom: number } | null = null;
  for (const el of elements ?? []) {
    const r = el.getBoundingClientRect();
    if (r.width === 0 && r.height === 0) continue;
    out = out ? { left: Math.min(out.left, r.left), top: Math.min(out.top, r.top), right: Math.max(out.right, r.right), bottom: Math.max(out.bottom, r.bottom) } : { left: r.left, top: r.top, right: r.right, bottom: r.bottom };
  }
  return out;
}

export function ComposerDock({ nodeId, label, onClose, children }: ComposerDockProps) {
  const ref = useRef<HTMLElement>(null);
  const [host, setHost] = useState<HTMLElement | null>(null);
  const [place, setPlace] = useState<DockPlace | null>(null);
  // the view's transform: the dock follows its node while the view moves
  useStore((s) => s.transform);
  const flow = useStore((s) => s.domNode);

  const fit = useCallback(() => {
    const dock = ref.current;
    const node = nodeElement(flow, nodeId);
    const canvas = host?.querySelector<HTMLElement>('.canvas-flow') ?? host;
    if (!dock || !node || !canvas) return;
    const c = canvas.getBoundingClientRect();
    const n = node.getBoundingClientRect();
    const strip = node.querySelector('.canvas-node__results')?.getBoundingClientRect();
    const head = node.querySelector('.canvas-node__head')?.getBoundingClientRect();
    // the top tools and the run panels' lane, each as the box its children cover
    const obstacles = ['.canvas-top-tools', '.canvas-batches'].flatMap((selector) => {
      const box = unionOf(canvas.querySelector(selector)?.children);
      return box ? [{ left: box.left - c.left, top: box.top - c.top, width: box.right - box.left, height: box.bottom - box.top }] : [];
    });
    const next = placeComposerDock(
      { width: c.width, height: c.height },
      { left: n.left - c.left, top: n.top - c.top, width: n.width, height: n.height },
      strip ? strip.bottom - c.top : null,
      dock.offsetHeight,
      { headBottom: head ? head.bottom - c.top : undefined, obstacles },
    );
    setPlace((p) => (p && p.left === next.left && p.top === next.top && p.width === next.width && p.maxHeight === next.maxHeight ? p : next));
  }, [nodeId, host, flow]);

  useLayoutEffect(() => {
    setHost(nodeElement(flow, nodeId)?.closest<HTMLElement>('.canvas-page') ?? null);
  }, [nodeId, flow]);
  // every draw of the node (its data, the view) may move it
  useLayoutEffect(fit);
  useLayoutEffect(() => {
    if (!host || !ref.current) return;
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(() => fit());
    observer?.observe(ref.current);
    const canvas = host.querySelector('.canvas-flow');
    if (canvas) observer?.observe(canvas);
    window.addEventListener('resize', fit);
    return () => {
      observer?.disconnect();
      window.removeEventListener('resize', fit);
    };
  }, [host, fit]);

  if (!host) return null;
  return createPortal(
    <section
      ref={ref}
      className="canvas-composer-dock canvas-composer-dock--floating"
      data-composer-node-id={nodeId}
      aria-label={label}
      style={{ position: 'absolute', left: place?.left ?? 0, top: place?.top ?? 0, width: place?.width, maxHeight: place?.maxHeight, visibility: place ? 'visible' : 'hidden' }}
      // presses and clicks inside the dock are the dock's, never the canvas's
      onPointerDown={stop}
      onMouseDown={stop}
      onClick={stop}
      onDoubleClick={stop}
      onContextMenu={stop}
      onKeyDown={(e) => {
        // Delete on a card or Space on a button are the dock's; undo and the other canvas keys still work from here
        if (e.key === 'Delete' || e.key === 'Backspace' || e.key === ' ') e.stopPropagation();
      }}
    >
      <header className="canvas-composer-dock__head">
        <h3>{label}</h3>
        <button type="button" className="canvas-composer-dock__close" aria-label="关闭创作面板" onClick={onClose}>
          ×
        </button>
      </header>
      <div className="canvas-composer-dock__body">{children}</div>
    </section>,
    host,
  );
}
