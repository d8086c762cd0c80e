// The image node: an imported picture (opens in the viewer), a video with
// its player and metadata, or the empty node asking for a picture.

import { useContext, useRef, type ReactNode } from 'react';
import { Icon } from '../../components/Icon';
import { mediaCrossOrigin } from '../../components/ResultMedia';
import { isObject, type JsonObject } from '../../lib/values';
import { Model3dSnapshotContext } from '../../model3d/Model3dNode';
import type { NodeActions } from '../nodeActions/NodeActionsCache';
import type { CanvasNode } from '../nodes';
import { minutesSeconds } from './VideoNode';
import { useOnScreen } from './GenerationProgress';
import { NodePicture } from './NodePicture';

const str = (v: unknown) => (typeof v === 'string' ? v : '');
export const VIDEO_UNPLAYABLE = '视频文件丢失或无法播放，请重新导入。';

function SnapshotButton({ id }: { id: string }) {
  const snapshots = useContext(Model3dSnapshotContext);
  if (!snapshots) return null;
  return (
    <button type="button" className="button secondary canvas-node__snapshot nodrag" onClick={() => snapshots.openSnapshot(id)}>
      3D构图
    </button>
  );
}

export function ImageNode({ node, actions }: { node: CanvasNode; actions: NodeActions }) {
  const { id, data } = node;
  const pictureRef = useRef<HTMLButtonElement>(null);
  const onScreen = useOnScreen(pictureRef);
  const asset: JsonObject = isObject(data.asset) ? data.asset : {};
  const name = str(asset.name);
  const path = str(data.localPath) || str(asset.localPath);
  const tools: ReactNode =
    node.selected && !actions.lowDetail ? (
      <div className="canvas-node__tools nodrag">
        {data.modelView ? <SnapshotButton id={id} /> : null}
        {path && data.mediaKind !== 'video' ? (
          <>
            <button type="button" className="button secondary" onClick={() => actions.splitImage(id)}>
              切分图片
            </button>
            <button type="button" className="button secondary" onClick={() => actions.askAssistant([id])}>
              让 AI 处理
            </button>
          </>
        ) : null}
      </div>
    ) : null;

  if (path && data.mediaKind === 'video') {
    const duration = typeof data.durationSeconds === 'number' ? data.durationSeconds : 0;
    const src = actions.toMediaUrl(path);
    return (
      <>
        <video
          className="canvas-node__video nodrag"
          controls
          poster={str(asset.thumbnail) || undefined}
          preload={actions.lowDetail ? 'none' : 'metadata'}
          src={src}
          crossOrigin={mediaCrossOrigin(src)}
          onLoadedMetadata={(e) => {
            const v = e.currentTarget;
            const meta = { durationSeconds: v.duration, width: v.videoWidth, height: v.videoHeight };
            if (!Number.isFinite(meta.durationSeconds)) return;
            // written only when they differ, so that showing the node is no edit
            if (meta.durationSeconds !== data.durationSeconds || meta.width !== data.width || meta.height !== data.height || data.mediaError) {
              actions.updateNodeData(id, { ...meta, mediaError: undefined });
            }
          }}
          onError={() => {
            if (data.mediaError !== VIDEO_UNPLAYABLE) actions.updateNodeData(id, { mediaError: VIDEO_UNPLAYABLE });
          }}
        />
        {duration >= 1 ? <span className="canvas-video-duration">{minutesSeconds(duration)}</span> : null}
        {str(data.mediaError) ? <p className="canvas-node__issue is-blocking">{str(data.mediaError)}</p> : null}
        {tools}
      </>
    );
  }
  if (path) {
    const label = name || '素材';
    const open = () => actions.openViewer(actions.toAssetUrl(path), label, 'image', [{ src: actions.toAssetUrl(path), label, fallbackSrc: str(data.url) || str(asset.thumbnail) || undefined }]);
    return (
      <>
        <button
          ref={pictureRef}
          type="button"
          className="canvas-node__preview"
          aria-label={`放大查看 ${name || '素材'}`}
          title="双击或按 Enter / 空格放大查看"
          onDoubleClick={open}
          onClick={(e) => e.detail === 0 && open()}
        >
          <NodePicture path={path} alt={label} side={Math.max(node.width ?? 240, node.height ?? 240)} actions={actions} onScreen={onScreen} />
        </button>
        {tools}
      </>
    );
  }
  const importing = actions.importingNodeId === id;
  return (
    <div className="canvas-node__empty">
      <Icon name="image" size={22} />
      <span>拖入或选择图片</span>
      <button type="button" className="button secondary nodrag" disabled={importing} onClick={() => actions.importReference(id)}>
        选择图片
      </button>
      <button type="button" className="button secondary nodrag" disabled={importing} onClick={() => actions.pasteReference(id)}>
        {importing ? '导入中' : '粘贴'}
      </button>
    </div>
  );
}
