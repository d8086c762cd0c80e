// The page's notice line: one text at a time, gone after a fixed time; a new one restarts the clock.

import { useCallback, useEffect, useRef, useState } from 'react';

export const NOTICE_MS = 4200;

export function useCanvasNotice(): { notice: string; notify: (text: string) => void } {
  const [notice, setNotice] = useState('');
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const notify = useCallback((text: string) => {
    setNotice(text);
    clearTimeout(noticeTimer.current);
    noticeTimer.current = setTimeout(() => setNotice(''), NOTICE_MS);
  }, []);
  useEffect(() => () => clearTimeout(noticeTimer.current), []);
  return { notice, notify };
}

export function CanvasNoticeLine({ notice }: { notice: string }) {
  return notice ? (
    <div className="canvas-notice" role="status">
      {notice}
    </div>
  ) : null;
}
