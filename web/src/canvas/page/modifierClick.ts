// Ctrl or Cmd and a click on a node adds it to the selection or takes it out,
// but only when the pointer stayed within 3 px between press and release: a
// longer travel is a drag of the selection and leaves the selection alone.
// React Flow would otherwise toggle at the start of a drag as well as on the
// click, so while such a press lasts its own selection changes are held back
// and the page toggles by itself.
//
//   const click = new ModifierClick();
//   onPointerDownCapture: click.down(event)
//   onPointerUpCapture:   const id = click.up(event); if (id) toggle(id); setTimeout(() => click.end());
//   onNodesChange:        if (click.holding) drop the 'select' changes

import type { XY } from '../nodes';

export const CLICK_TRAVEL_PX = 3;

// The controls of a node take their own clicks; a node's preview is part of the node.
const CONTROLS = 'input, textarea, select, button, [contenteditable="true"], .react-flow__handle';
const PREVIEW = '.canvas-node__preview, [data-node-preview]';

/** The id of the node a modifier click on `target` toggles, or null (outside nodes, or on one of its controls). */
export function toggleTargetNode(target: Element | null): string | null {
  const node = target?.closest('.react-flow__node');
  if (!target || !node) return null;
  const control = target.closest(CONTROLS);
  if (control && node.contains(control) && !control.closest(PREVIEW)) return null;
  return node.getAttribute('data-id');
}

export const withinClickTravel = (from: XY, to: XY): boolean => Math.hypot(to.x - from.x, to.y - from.y) <= CLICK_TRAVEL_PX;

interface PointerLike {
  ctrlKey: boolean;
  metaKey: boolean;
  clientX: number;
  clientY: number;
  target: EventTarget | null;
}

export class ModifierClick {
  private press: { at: XY; nodeId: string } | null = null;
  /** A modifier press on a node is under way (until `end`). */
  holding = false;

  down(e: PointerLike): void {
    const nodeId = (e.ctrlKey || e.metaKey) && e.target instanceof Element ? toggleTargetNode(e.target) : null;
    this.press = nodeId ? { at: { x: e.clientX, y: e.clientY }, nodeId } : null;
    this.holding = this.press !== null || ((e.ctrlKey || e.metaKey) && e.target instanceof Element && e.target.closest('.react-flow__node') !== null);
  }

  /** The node to toggle, when the press ends as a click on the same node. */
  up(e: PointerLike): string | null {
    const press = this.press;
    this.press = null;
    if (!press || !withinClickTravel(press.at, { x: e.clientX, y: e.clientY })) return null;
    const over = e.target instanceof Element ? e.target.closest('.react-flow__node')?.getAttribute('data-id') : null;
    return over === press.nodeId ? press.nodeId : null;
  }

  /** After the click that follows the release has gone by. */
  end(): void {
    this.press = null;
    this.holding = false;
  }
}
