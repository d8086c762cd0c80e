import { useEffect, useState } from 'react';
import { sanitizeResultUrl } from '../api/media';

// Only addresses the page can load and that cannot run anything.
const SAFE_SOURCE = /^(asset:|https?:|data:image\/|data:video\/|\/asset\/)/i;

export function safeMediaSource(source: string | null | undefined): string {
  const cleaned = sanitizeResultUrl(source);
  return cleaned && SAFE_SOURCE.test(cleaned) ? cleaned : '';
}

// Local files (the shell's loopback media endpoint, the test host's route,
// the asset scheme) allow the page's origin, so they load in CORS mode and
// their frames can be drawn; a remote address without that permission would
// not load at all in that mode.
const LOCAL_MEDIA = /^(http:\/\/127\.0\.0\.1:\d+\/|\/asset\/|asset:)/i;

export function mediaCrossOrigin(source: string): 'anonymous' | undefined {
  return LOCAL_MEDIA.test(source) ? 'anonymous' : undefined;
}

export function ResultImage({
  src,
  fallbackSrc,
  alt = '',
  className,
  onError,
}: {
  src?: string | null;
  fallbackSrc?: string | null;
  alt?: string;
  className?: string;
  onError?: () => void;
}) {
  const primary = safeMediaSource(src);
  const fallback = safeMediaSource(fallbackSrc);
  const [current, setCurrent] = useState(primary || fallback);
  const [failed, setFailed] = useState(false);
  const [ready, setReady] = useState(false);

  useEffect(() => {
    setCurrent(primary || fallback);
    setFailed(false);
    setReady(false);
  }, [primary, fallback]);

  if (failed || !current) return <div className="result-media-error">图片无法加载</div>;
  return (
    <img
      className={`result-image${className ? ` ${className}` : ''}`}
      src={current}
      alt={alt}
      decoding="async"
      data-ready={ready ? 'true' : 'false'}
      onLoad={() => setReady(true)}
      onError={() => {
        if (onError) {
          onError();
          return;
        }
        if (fallback && current !== fallback) setCurrent(fallback);
        else setFailed(true);
      }}
    />
  );
}

export function ResultVideo({
  src,
  fallbackSrc,
  className,
  controls = true,
}: {
  src?: string | null;
  fallbackSrc?: string | null;
  className?: string;
  controls?: boolean;
}) {
  const primary = safeMediaSource(src);
  const fallback = safeMediaSource(fallbackSrc);
  const [current, setCurrent] = useState(primary || fallback);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    setCurrent(primary || fallback);
    setFailed(false);
  }, [primary, fallback]);

  if (failed || !current) return <div className="result-media-error">视频无法加载</div>;
  return (
    <video
      className={`result-video${className ? ` ${className}` : ''}`}
      src={current}
      crossOrigin={mediaCrossOrigin(current)}
      controls={controls}
      preload="metadata"
      onError={() => {
        if (fallback && current !== fallback) setCurrent(fallback);
        else setFailed(true);
      }}
    />
  );
}
