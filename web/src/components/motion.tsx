import { createContext, useContext, useLayoutEffect, useRef, useState, type ComponentPropsWithRef, type ReactNode } from 'react';

const MotionContext = createContext<'open' | 'exit'>('open');

export function prefersReducedMotion(): boolean {
  try {
    return window.matchMedia?.('(prefers-reduced-motion: reduce)').matches ?? false;
  } catch {
    return false;
  }
}

/** Keeps removed content on screen for the exit duration (none with reduced motion). */
export function ExitPresence({ children, duration = 140 }: { children: ReactNode | null | false; duration?: number }) {
  const present = children !== null && children !== undefined && children !== false;
  // The same element keeps rendering while it leaves, so nothing below remounts.
  const last = useRef<ReactNode>(null);
  const [, redraw] = useState(0);
  if (present) last.current = children;
  const leaving = !present && last.current !== null;

  useLayoutEffect(() => {
    if (!leaving) return;
    const drop = () => {
      last.current = null;
      redraw((n) => n + 1);
    };
    const delay = prefersReducedMotion() ? 0 : duration;
    if (delay <= 0) {
      drop();
      return;
    }
    const timer = setTimeout(drop, delay);
    return () => clearTimeout(timer);
  }, [leaving, duration]);

  if (!present && last.current === null) return null;
  return <MotionContext.Provider value={present ? 'open' : 'exit'}>{present ? children : last.current}</MotionContext.Provider>;
}

export function useMotionState(): 'open' | 'exit' {
  return useContext(MotionContext);
}

/** The marks of a layer: `data-motion` for the style sheet; inert and hidden while it leaves. */
export function useMotionLayer() {
  const state = useMotionState();
  const exit = state === 'exit' ? true : undefined;
  return { 'data-motion': state, 'aria-hidden': exit, inert: exit };
}

/** A block built on the motion marks (dialogs, menus, viewers). */
export function MotionLayer({ children, ...rest }: ComponentPropsWithRef<'div'>) {
  return (
    <div {...rest} {...useMotionLayer()}>
      {children}
    </div>
  );
}
