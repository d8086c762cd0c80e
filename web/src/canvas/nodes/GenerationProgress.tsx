// The busy indicator of generation, video and 3D nodes, and whether a node
// is on screen (animations run only there).

import { useEffect, useState, type ReactNode, type RefObject } from 'react';

export interface GenerationProgressProps {
  label: string;
  children?: ReactNode;
  paused?: boolean;
  animated?: boolean;
}

export function GenerationProgress({ label, children, paused = false, animated = true }: GenerationProgressProps) {
  const mode = paused ? 'is-paused' : animated ? 'is-indeterminate' : 'is-static';
  return (
    <div className="generation-progress">
      <span className="generation-progress__label">{label}</span>
      {children}
      <div className={`generation-progress__track ${mode}`} role="progressbar" aria-label={label}>
        <span />
      </div>
    </div>
  );
}

/** True while the element intersects the window; true where the browser cannot tell. */
export function useOnScreen(ref: RefObject<Element | null>): boolean {
  const [visible, setVisible] = useState(true);
  useEffect(() => {
    const el = ref.current;
    if (!el || typeof IntersectionObserver === 'undefined') return;
    const observer = new IntersectionObserver((entries) => setVisible(entries.some((e) => e.isIntersecting)));
    observer.observe(el);
    return () => observer.disconnect();
  }, [ref]);
  return visible;
}
