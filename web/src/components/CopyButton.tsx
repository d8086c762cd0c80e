import { useEffect, useRef, useState } from 'react';

export function CopyButton({
  text,
  label = '复制',
  write = (value: string) => navigator.clipboard.writeText(value),
}: {
  text: string;
  label?: string;
  write?: (value: string) => Promise<void>;
}) {
  const [state, setState] = useState<'idle' | 'copying' | 'done' | 'failed'>('idle');
  const generation = useRef(0);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);

  const press = async () => {
    generation.current += 1;
    const mine = generation.current;
    if (timer.current) clearTimeout(timer.current);
    setState('copying');
    let ok = true;
    try {
      await write(text);
    } catch {
      ok = false;
    }
    if (mine !== generation.current) return;
    setState(ok ? 'done' : 'failed');
    timer.current = setTimeout(() => {
      if (mine === generation.current) setState('idle');
    }, 1500);
  };

  const shown = state === 'done' ? '已复制' : state === 'failed' ? '复制失败' : label;
  return (
    <button
      type="button"
      className="button secondary copy-button"
      disabled={state === 'copying'}
      title={state === 'failed' ? '复制失败，请重试' : undefined}
      style={{ minWidth: `${Math.max(label.length, 4) + 1}em` }}
      onClick={() => void press()}
    >
      {shown}
    </button>
  );
}
