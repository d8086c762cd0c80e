// A node picture through the preview queue: a preview of the size the node
// needs on screen (256, 512 or 1024), changed only after the need has held
// for 180 ms, with a placeholder until it is there.

import { createContext, useContext, useEffect, useRef, useState } from 'react';
import { previewSizeFor, type Preview, type PreviewLoader } from '../generation/previewLoader';

export const PreviewContext = createContext<{ loader: PreviewLoader; toAssetUrl(path: string): string } | null>(null);

export interface PreviewImageProps {
  path: string;
  alt: string;
  /** The node's longer side on screen in device pixels. */
  need: number;
  onScreen: boolean;
  small?: boolean;
}

export function PreviewImage({ path, alt, need, onScreen, small = false }: PreviewImageProps) {
  const ctx = useContext(PreviewContext);
  const [size, setSize] = useState(() => (small ? 256 : previewSizeFor(need, null)));
  const [preview, setPreview] = useState<Preview | null | undefined>(undefined);
  const retried = useRef(false);
  const wanted = small ? 256 : previewSizeFor(need, size);

  useEffect(() => {
    if (wanted === size) return;
    const timer = setTimeout(() => setSize(wanted), 180);
    return () => clearTimeout(timer);
  }, [wanted, size]);

  useEffect(() => {
    if (!ctx || !path) return;
    setPreview(undefined);
    return ctx.loader.requestPreview(path, size, onScreen, (p) => setPreview(p));
    // priority is read when the request is made; a later change does not ask again
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ctx, path, size]);

  if (!ctx) return null;
  if (!preview) {
    const failed = preview === null;
    return (
      <div className="canvas-preview-placeholder" role="img" aria-label={alt || '图片预览'} title={failed ? '预览暂不可用，可双击打开原图' : '正在准备预览'}>
        {failed && !small ? '预览暂不可用' : null}
      </div>
    );
  }
  return (
    <img
      className="canvas-node__picture"
      alt={alt}
      src={ctx.toAssetUrl(preview.path)}
      draggable={false}
      onError={() => {
        ctx.loader.dropCached(path, size);
        if (retried.current) {
          setPreview(null);
          return;
        }
        retried.current = true;
        setPreview(undefined);
        ctx.loader.requestPreview(path, size, onScreen, (p) => setPreview(p));
      }}
    />
  );
}
