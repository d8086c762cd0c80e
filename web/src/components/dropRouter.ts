import type { FileDropEvent, HostPlatform } from '../platform/types';

export interface DropTarget {
  run: (event: FileDropEvent) => void;
  isActive?: () => boolean;
  host?: () => Element | null;
  pageHost?: () => Element | null;
}

export interface DropEnvironment {
  subscribe: (handler: (event: FileDropEvent) => void) => Promise<() => void>;
  devicePixelRatio: () => number;
  visualViewport: () => { scale: number; offsetLeft: number; offsetTop: number } | null;
  isVisible: (element: Element) => boolean;
}

/** Visible: not inside a hidden element, no hiding ancestor, a non-zero size. */
export function elementVisible(element: Element): boolean {
  if (!element.isConnected) return false;
  if (element.closest('[hidden]')) return false;
  const view = element.ownerDocument.defaultView;
  for (let node: Element | null = element; node; node = node.parentElement) {
    const style = view?.getComputedStyle(node);
    if (style && (style.display === 'none' || style.visibility === 'hidden' || style.visibility === 'collapse')) return false;
  }
  const rect = element.getBoundingClientRect();
  return rect.width > 0 && rect.height > 0;
}

function contains(element: Element, point: { x: number; y: number }): boolean {
  const r = element.getBoundingClientRect();
  return point.x >= r.left && point.x <= r.right && point.y >= r.top && point.y <= r.bottom;
}

/** Routes the window's file drops to the registered target under the pointer. */
export function createDropRouter(env: DropEnvironment) {
  const targets: DropTarget[] = [];
  let subscribed: Promise<void> | null = null;
  let previous: DropTarget[] = [];

  const toPage = (position: { x: number; y: number }) => {
    const ratio = env.devicePixelRatio() || 1;
    const vv = env.visualViewport();
    const scale = vv?.scale || 1;
    return { x: position.x / ratio / scale + (vv?.offsetLeft ?? 0), y: position.y / ratio / scale + (vv?.offsetTop ?? 0) };
  };

  const dispatch = (event: FileDropEvent) => {
    const candidates = targets.filter((t) => (t.isActive?.() ?? true) && (!t.pageHost || ((): boolean => {
      const page = t.pageHost();
      return page !== null && env.isVisible(page);
    })()));
    let receivers: DropTarget[];
    if (event.type === 'leave') {
      receivers = previous.filter((t) => targets.includes(t));
    } else {
      const point = toPage(event.position);
      const hosted = candidates.find((t) => {
        const host = t.host?.();
        return host && env.isVisible(host) && contains(host, point);
      });
      receivers = hosted ? [hosted] : candidates.filter((t) => !t.host);
    }
    for (const old of previous) {
      if (!receivers.includes(old) && targets.includes(old)) old.run({ type: 'leave' });
    }
    for (const receiver of receivers) receiver.run(event);
    previous = event.type === 'leave' || event.type === 'drop' ? [] : receivers;
  };

  return {
    async register(target: DropTarget): Promise<() => void> {
      targets.push(target);
      if (!subscribed) {
        const attempt = env.subscribe(dispatch).then(() => undefined);
        subscribed = attempt;
        attempt.catch(() => {
          if (subscribed === attempt) subscribed = null;
        });
      }
      try {
        await subscribed;
      } catch (error) {
        const index = targets.indexOf(target);
        if (index >= 0) targets.splice(index, 1);
        throw error;
      }
      return () => {
        const index = targets.indexOf(target);
        if (index >= 0) targets.splice(index, 1);
        previous = previous.filter((t) => t !== target);
      };
    },
    get size() {
      return targets.length;
    },
  };
}

export type DropRouter = ReturnType<typeof createDropRouter>;

/** The router over the host's file-drop events and this window's geometry. */
export function createWindowDropRouter(platform: Pick<HostPlatform, 'onFileDrop'>, view: Window = window): DropRouter {
  return createDropRouter({
    subscribe: (handler) => platform.onFileDrop(handler),
    devicePixelRatio: () => view.devicePixelRatio,
    visualViewport: () => view.visualViewport,
    isVisible: elementVisible,
  });
}
