// A node's picture through the preview queue, sized for the node on screen;
// the local file itself where no preview queue is given.

import { useStore } from '@xyflow/react';
import { useContext } from 'react';
import type { NodeActions } from '../nodeActions/NodeActionsCache';
import { zoomTier } from '../page/canvasPageLogic';
import { PreviewContext, PreviewImage } from '../page/PreviewImage';

export function NodePicture({ path, alt, side, actions, small = false, onScreen = true }: { path: string; alt: string; side: number; actions: NodeActions; small?: boolean; onScreen?: boolean }) {
  const previews = useContext(PreviewContext);
  // the tier, not the zoom itself, so that a zoom gesture does not draw every picture again
  const tier = useStore((s) => zoomTier(s.transform[2]));
  if (!previews) return <img className="canvas-node__picture" alt={alt} src={actions.toAssetUrl(path)} draggable={false} />;
  return <PreviewImage path={path} alt={alt} need={side * tier * (window.devicePixelRatio || 1)} onScreen={onScreen} small={small} />;
}
