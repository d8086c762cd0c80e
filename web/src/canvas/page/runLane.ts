// The run panels keep the bottom right of the canvas to themselves: the shown
// canvas tells the page how tall their lane is, and the notice stack, which
// lies outside the canvas, sits above it.

import { useEffect } from 'react';

export const RUN_LANE_PROPERTY = '--canvas-run-lane';
const GAP = 8;

/** Publishes the lane's reach from the window's bottom while `lane` shows; withdraws it otherwise. */
export function usePublishedRunLane(lane: HTMLElement | null, active: boolean): void {
  useEffect(() => {
    if (!lane || !active) return;
    const root = lane.ownerDocument.documentElement;
    const view = lane.ownerDocument.defaultView ?? window;
    const publish = () => {
      const tops = [...lane.children].map((el) => el.getBoundingClientRect()).filter((r) => r.height > 0).map((r) => r.top);
      if (tops.length === 0) root.style.removeProperty(RUN_LANE_PROPERTY);
      else root.style.setProperty(RUN_LANE_PROPERTY, `${Math.max(0, Math.round(view.innerHeight - Math.min(...tops) + GAP))}px`);
    };
    publish();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(publish);
    observer?.observe(lane);
    for (const child of lane.children) observer?.observe(child);
    const mutations = typeof MutationObserver === 'undefined' ? null : new MutationObserver(() => {
      for (const child of lane.children) observer?.observe(child);
      publish();
    });
    mutations?.observe(lane, { childList: true });
    view.addEventListener('resize', publish);
    return () => {
      observer?.disconnect();
      mutations?.disconnect();
      view.removeEventListener('resize', publish);
      root.style.removeProperty(RUN_LANE_PROPERTY);
    };
  }, [lane, active]);
}
