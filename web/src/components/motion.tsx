import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';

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
  const [last, setLast] = useState<ReactNode>(present ? children : null);
  const [exiting, setExiting] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(() => {
    if (present) {
      if (timer.current) clearTimeout(timer.current);
      timer.current = null;
      setLast(children);
      setExiting(false);
      return;
    }
    if (last === null) return;
    const delay = prefersReducedMotion() ? 0 : duration;
    if (delay === 0) {
      setLast(null);
      return;
    }
    setExiting(true);
    timer.current = setTimeout(() => {
      timer.current = null;
      setLast(null);
      setExiting(false);
    }, delay);
    return () => {
      if (timer.current) clearTimeout(timer.current);
    };
    // Only presence changes start or stop the exit.
  }, [present, children]);

  if (last === null && !present) return null;
  return <MotionContext.Provider value={present && !exiting ? 'open' : 'exit'}>{present ? children : last}</MotionContext.Provider>;
}

export function useMotionState(): 'open' | 'exit' {
  return useContext(MotionContext);
}

/** A block marked for the style sheet; inert while it leaves. */
export function MotionLayer({ className, children, ...rest }: { className?: string; children: ReactNode } & Record<string, unknown>) {
  const state = useMotionState();
  return (
    <div
      {...rest}
      className={className}
      data-motion={state}
      aria-hidden={state === 'exit' ? true : undefined}
      inert={state === 'exit' ? true : undefined}
    >
      {children}
    </div>
  );
}
