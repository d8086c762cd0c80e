// The node components drawn by React Flow. Each reads its actions through
// its own entry of the per-node cache, so a change elsewhere on the canvas
// does not draw it again.

import { Handle, NodeResizer, Position, type NodeProps } from '@xyflow/react';
import { createContext, memo, useContext, useState, useSyncExternalStore } from 'react';
import type { JsonObject } from '../../lib/values';
import { canvasNodeLabel } from '../editor/find';
import type { NodeActions, NodeActionsCache } from '../nodeActions/NodeActionsCache';
import type { CanvasNode } from '../nodes';
import { NODE_KIND_LABELS } from './canvasPageLogic';
import { INPUT_KINDS, OUTPUT_KINDS } from './nodeHandles';
import { Model3dNodeBody, type Model3dNodeServices } from '../../model3d/Model3dNode';
import { GenerateNode } from '../nodes/GenerateNode';
import { ImageNode } from '../nodes/ImageNode';
import { HelpWriteNode, StandardNode, TextNode } from '../nodes/PromptNodes';
import { VideoNode } from '../nodes/VideoNode';
import { FolderCanvasNode, SkillCanvasNode } from '../../skills/runner/SkillCanvasHost';

export const NodeActionsContext = createContext<NodeActionsCache | null>(null);

/** Counts draws per node id (the benchmark and tests read it). */
export const renderCounter = { counts: new Map<string, number>(), enabled: false };

const noSubscription = () => () => undefined;

export function useNodeActions(nodeId: string): NodeActions | undefined {
  const cache = useContext(NodeActionsContext);
  return useSyncExternalStore(
    cache ? (listener) => cache.subscribe(nodeId, listener) : noSubscription,
    () => cache?.get(nodeId),
  );
}

const INPUT_LABELS: Record<string, string> = { standard: '连接一张或多张图片', helpwrite: '连接规范节点' };
const OUTPUT_LABELS: Record<string, string> = { standard: '连接帮写节点', helpwrite: '连接图片生成节点' };
const KEEPS_ASPECT = new Set(['image', 'generate', 'video']);

const str = (v: unknown) => (typeof v === 'string' ? v : '');

function LockBadge({ id, actions }: { id: string; actions: NodeActions }) {
  return (
    <button type="button" className="canvas-lock-badge nodrag" title="已锁定 · 点击解锁" onClick={() => actions.updateNodeData(id, { locked: undefined })}>
      已锁定
    </button>
  );
}

function GroupTitle({ id, data, actions }: { id: string; data: JsonObject; actions: NodeActions }) {
  const [editing, setEditing] = useState(false);
  const name = str(data.name) || '节点组';
  if (editing) {
    const end = (value: string) => {
      setEditing(false);
      if (value.trim() && value.trim() !== name) actions.updateNodeData(id, { name: value.trim() });
    };
    return (
      <input
        className="canvas-group__title-input nodrag"
        aria-label="节点组名称"
        defaultValue={name}
        maxLength={60}
        autoFocus
        onBlur={(e) => end(e.currentTarget.value)}
        onKeyDown={(e) => {
          if (e.key === 'Enter') end(e.currentTarget.value);
          if (e.key === 'Escape') setEditing(false);
        }}
      />
    );
  }
  return (
    <div className="canvas-group__title" onDoubleClick={() => setEditing(true)}>
      {name}
      {data.effectiveLocked === true && data.locked === true ? <LockBadge id={id} actions={actions} /> : null}
    </div>
  );
}

function model3dServices(actions: NodeActions): Model3dNodeServices {
  return {
    getReferencePreviews: (nodeId) => actions.getReferencePreviews(nodeId).map((p) => ({ edgeId: p.edgeId, label: p.label, src: p.src, localPath: p.localPath ?? '' })),
    updateNodeData: actions.updateNodeData,
    openViewer: (src, label) => actions.openViewer(src, label),
    removeReference: actions.removeReference,
    toAssetUrl: actions.toAssetUrl,
    lowDetail: actions.lowDetail,
  };
}

function NodeBody({ node, actions }: { node: CanvasNode; actions: NodeActions }) {
  const { id, data } = node;
  switch (node.type) {
    case 'text':
      return <TextNode id={id} data={data} actions={actions} />;
    case 'generate':
      return <GenerateNode node={node} actions={actions} />;
    case 'video':
      return <VideoNode node={node} actions={actions} />;
    case 'image':
      return <ImageNode node={node} actions={actions} />;
    case 'helpwrite':
      return <HelpWriteNode id={id} data={data} actions={actions} />;
    case 'standard':
      return <StandardNode id={id} data={data} actions={actions} />;
    case 'model3d':
      return <Model3dNodeBody id={id} data={data} services={model3dServices(actions)} />;
    case 'skill':
      return <SkillCanvasNode id={id} data={data} />;
    case 'folder':
      return <FolderCanvasNode id={id} data={data} />;
    default:
      return null;
  }
}

function CanvasNodeViewInner(props: NodeProps) {
  const { id, type, selected } = props;
  const data = props.data as JsonObject;
  const actions = useNodeActions(id);
  if (renderCounter.enabled) renderCounter.counts.set(id, (renderCounter.counts.get(id) ?? 0) + 1);
  if (!actions) return null;
  const node: CanvasNode = { id, type, position: { x: 0, y: 0 }, data, width: props.width, height: props.height, selected };
  const locked = data.effectiveLocked === true;
  const resizable = selected && !locked;
  if (type === 'group') {
    const limits = actions.getGroupResizeLimits(id);
    return (
      <div className="canvas-group" aria-label={canvasNodeLabel(node)}>
        <NodeResizer isVisible={resizable} minWidth={limits.minWidth} minHeight={limits.minHeight} onResizeStart={actions.startEditing} onResizeEnd={actions.stopEditing} />
        <GroupTitle id={id} data={data} actions={actions} />
      </div>
    );
  }
  return (
    <div className={`canvas-node canvas-node--${type}${actions.lowDetail ? ' is-low-detail' : ''}`} data-node-id={id} aria-label={canvasNodeLabel(node)}>
      <NodeResizer
        isVisible={resizable}
        keepAspectRatio={KEEPS_ASPECT.has(type)}
        minWidth={180}
        minHeight={120}
        onResizeStart={actions.startEditing}
        onResizeEnd={actions.stopEditing}
      />
      {INPUT_KINDS.has(type) ? <Handle type="target" position={Position.Left} id="in" title={INPUT_LABELS[type] ?? '将参考素材连接到这里'} /> : null}
      <header className="canvas-node__head">
        {NODE_KIND_LABELS[type] ?? type}
        {locked ? <LockBadge id={id} actions={actions} /> : null}
      </header>
      <div className="canvas-node__body">
        <NodeBody node={node} actions={actions} />
      </div>
      {OUTPUT_KINDS.has(type) ? <Handle type="source" position={Position.Right} id="out" title={OUTPUT_LABELS[type] ?? '从这里拖线引用'} /> : null}
    </div>
  );
}

export const CanvasNodeView = memo(CanvasNodeViewInner);
