// The node components drawn by React Flow. Each reads its actions through
// its own entry of the per-node cache, so a change elsewhere on the canvas
// does not draw it again.

import { Handle, NodeResizer, Position, useStore, type NodeProps } from '@xyflow/react';
import { createContext, memo, useContext, useEffect, useState, useSyncExternalStore } from 'react';
import type { JsonObject } from '../../lib/values';
import { canvasNodeLabel } from '../editor/find';
import type { NodeActions, NodeActionsCache } from '../nodeActions/NodeActionsCache';
import type { CanvasNode } from '../nodes';
import { NODE_KIND_LABELS, zoomTier } from './canvasPageLogic';
import { PreviewContext, PreviewImage } from './PreviewImage';
import { generateStatusLine, HELP_WRITE_BUTTON_LABELS, helpWriteStatusText, parametersLabel, stripResults } from './generateView';
import { helpWriteButtonMode } from '../generation/rules';
import { Model3dNodeBody, type Model3dNodeServices, Model3dSnapshotContext } from '../../model3d/Model3dNode';
import { videoBlockReason, videoDisplayState, videoPriceText, type VideoInputPlan } from '../videoPlan';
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

const OUTPUT_KINDS = new Set(['image', 'generate', 'video', 'text', 'standard', 'helpwrite', 'skill', 'folder']);
const INPUT_KINDS = new Set(['generate', 'video', 'text', 'standard', 'helpwrite', 'skill', 'folder', 'model3d']);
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

function NodeText(p: { label: string; placeholder: string; value: string; onChange: (text: string) => void; readOnly?: boolean }) {
  return (
    <textarea
      className="canvas-node__text nodrag nowheel"
      aria-label={p.label}
      placeholder={p.placeholder}
      value={p.value}
      readOnly={p.readOnly}
      onChange={(e) => p.onChange(e.target.value)}
    />
  );
}

function modelName(actions: NodeActions, id: string): string {
  const m = actions.catalogModels.find((x) => x.id === id);
  return m?.shortName || m?.name || '选择模型';
}

function NodePicture({ path, alt, node, actions }: { path: string; alt: string; node: CanvasNode; actions: NodeActions }) {
  const previews = useContext(PreviewContext);
  // the tier, not the zoom itself, so that a zoom gesture does not draw every picture again
  const tier = useStore((s) => zoomTier(s.transform[2]));
  if (!previews) return <img className="canvas-node__picture" alt={alt} src={actions.toAssetUrl(path)} draggable={false} />;
  const side = Math.max(node.width ?? 320, node.height ?? 320);
  return <PreviewImage path={path} alt={alt} need={side * tier * (window.devicePixelRatio || 1)} onScreen />;
}

function HelpWriteBody({ id, data, actions }: { id: string; data: JsonObject; actions: NodeActions }) {
  const running = data.status === 'running';
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!running) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [running]);
  const mode = helpWriteButtonMode(data);
  const readiness = actions.getReadiness(id);
  const feedback = actions.getHelpWriteFeedback(id);
  const busy = mode === 'busy';
  const prompt = str(data.prompt);
  return (
    <>
      <div className="canvas-node__row">
        <span className="canvas-node__status">{helpWriteStatusText(data, now)}</span>
        <button type="button" className="nodrag" disabled={!prompt.trim()} onClick={() => actions.copyPrompt(id)}>
          复制
        </button>
      </div>
      <textarea
        className="canvas-node__text nodrag nowheel"
        aria-label="帮写节点提示词"
        placeholder="提示词"
        disabled={busy}
        value={prompt}
        onChange={(e) => actions.updateNodeData(id, { prompt: e.target.value })}
      />
      {str(data.errorText) ? (
        <details className="nodrag">
          <summary>查看原因</summary>
          {str(data.errorText)}
        </details>
      ) : null}
      <button
        type="button"
        className="button primary canvas-node__run nodrag"
        disabled={busy || (mode !== 'confirm_unknown' && !readiness.ready)}
        title={feedback.includes('重新帮写') ? feedback : readiness.reason}
        onClick={() => actions.runHelpWrite(id, mode !== 'run')}
      >
        {HELP_WRITE_BUTTON_LABELS[mode]}
      </button>
    </>
  );
}

function StandardBody({ id, data, actions }: { id: string; data: JsonObject; actions: NodeActions }) {
  const chosen = actions.standards.find((s) => s.id === data.standardId);
  const length = typeof data.targetLength === 'number' ? data.targetLength : 500;
  return (
    <div className="canvas-node__form nodrag" aria-label="规范配置">
      <label>
        规范
        <select value={str(data.standardId)} onChange={(e) => actions.updateNodeData(id, { standardId: e.target.value })}>
          <option value="">请选择规范</option>
          {actions.standards
            .filter((s) => s.status !== 'archived')
            .map((s) => (
              <option key={s.id} value={s.id}>
                {s.name}
              </option>
            ))}
          {chosen?.status === 'archived' ? (
            <option value={chosen.id} disabled>
              {chosen.name}（已归档）
            </option>
          ) : null}
        </select>
      </label>
      <label>
        提示词长度 {length}
        <input type="range" min={100} max={1000} step={100} value={length} onChange={(e) => actions.updateNodeData(id, { targetLength: Number(e.target.value) })} />
      </label>
    </div>
  );
}

function VideoBody({ id, data, actions }: { id: string; data: JsonObject; actions: NodeActions }) {
  const taskId = str(data.taskId);
  const task = taskId ? (actions.taskStates.get(taskId) as { status?: string } | undefined) : undefined;
  const retry = taskId ? (actions.downloadRetries.get(taskId) as { paused?: boolean } | undefined) : undefined;
  const view = videoDisplayState(data, task?.status, retry?.paused === true);
  const model = actions.videoCatalogModels.find((m) => m.id === data.model);
  const plan = actions.getVideoInputPlan(id) as VideoInputPlan;
  const params = {
    aspect: str(data.aspect),
    resolution: str(data.resolution),
    durationSeconds: typeof data.durationSeconds === 'number' ? data.durationSeconds : 5,
    generateAudio: data.generateAudio === true,
    catalogMode: str(data.catalogMode),
  };
  const price = videoPriceText(model, params, plan.videoRefs.length > 0);
  const prompt = actions.getPromptInfo(id).text;
  const blocking = plan.issues.find((i) => i.blocking)?.message;
  const reason = blocking ?? videoBlockReason(model, str(data.method) || 'text', prompt, params, plan.imageRefs.length, model ? price.credits : null, view.busy);
  const neutral = !blocking && (!model || !prompt.trim() || view.busy);
  return (
    <>
      <NodeText label="视频描述" placeholder="描述你想创作的视频，用图1、视频1指代素材…" value={prompt} onChange={(text) => actions.updatePrompt(id, text)} />
      <div className="canvas-node__status">{view.status === 'pending_confirmation' ? '结果待确认' : view.errorText || view.label}</div>
      {reason && !retry?.paused ? <div className={`canvas-node__issue${neutral ? '' : ' is-blocking'}`}>{neutral ? reason : `无法生成：${reason}`}</div> : null}
      <div className="canvas-node__row">
        <span title={price.title}>{price.text}</span>
        {retry?.paused ? (
          <button type="button" className="button secondary nodrag" onClick={() => actions.retryDownload(taskId)}>
            重试下载
          </button>
        ) : (
          <button type="button" className="button primary canvas-node__run nodrag" disabled={view.busy || Boolean(reason)} title={reason} onClick={() => actions.generate(id)}>
            {view.buttonLabel}
          </button>
        )}
      </div>
      {plan.videoRefs.length > 0 && price.note ? <p className="canvas-node__note">{price.note}</p> : null}
    </>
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

function SnapshotButton({ id }: { id: string }) {
  const snapshots = useContext(Model3dSnapshotContext);
  if (!snapshots) return null;
  return (
    <button type="button" className="button secondary canvas-node__snapshot nodrag" onClick={() => snapshots.openSnapshot(id)}>
      3D构图
    </button>
  );
}

function NodeBody({ node, actions }: { node: CanvasNode; actions: NodeActions }) {
  const { id, data } = node;
  switch (node.type) {
    case 'text':
      return (
<NodeText label="文本内容" placeholder="提示词、需求或备注" value={str(data.text)} onChange={(text) => actions.updateNodeData(id, { text })} />
      );
    case 'generate': {
      const info = actions.getPromptInfo(id);
      const readiness = actions.getReadiness(id);
      const taskId = str(data.taskId);
      const task = taskId ? (actions.taskStates.get(taskId) as { status?: string } | undefined) : undefined;
      const line = generateStatusLine(data, task?.status, taskId ? (actions.downloadRetries.get(taskId) as { paused?: boolean } | undefined) : undefined);
      const strip = stripResults(data);
      const picture = str(data.localPath);
      return (
        <>
          {picture ? <NodePicture path={picture} alt="生成结果" node={node} actions={actions} /> : null}
          {actions.lowDetail || picture ? null : (
            <NodeText label="画面描述" placeholder="描述你想创作的画面…" value={info.text} readOnly={info.viaHelpWriteNode === true} onChange={(text) => actions.updatePrompt(id, text)} />
          )}
          {line.text ? <div className={`canvas-node__status is-${line.tone}`}>{line.text}</div> : null}
          {strip.total > 1 && !actions.lowDetail ? (
            <div className="canvas-node__results nodrag" aria-label={`生成结果，共 ${strip.total} 张`}>
              {strip.shown.map((r, i) => (
                <button
                  key={r.id}
                  type="button"
                  aria-pressed={r.id === data.selectedResultId}
                  disabled={r.state !== 'succeeded'}
                  title={r.errorText || `第 ${r.batch} 轮`}
                  aria-label={`结果 ${i + 1}/${strip.total}，设为当前图`}
                  onClick={() => actions.selectGenerateResult(id, i)}
                >
                  {r.state === 'succeeded' ? i + 1 : r.state === 'pending' ? '排队' : r.state === 'running' ? '生成中' : r.state === 'unknown' ? '待确认' : '失败'}
                </button>
              ))}
              {strip.total > 6 ? (
                <button
                  type="button"
                  aria-label={data.resultsExpanded ? '收起生成结果' : `展开剩余 ${strip.hidden} 张结果`}
                  onClick={() => actions.toggleGenerateResults(id)}
                >
                  {data.resultsExpanded ? '收起' : `+${strip.hidden}`}
                </button>
              ) : null}
            </div>
          ) : null}
          {actions.lowDetail ? null : (
            <div className="canvas-node__tools nodrag">
              <button type="button" data-canvas-settings-trigger={`${id}:model`} aria-haspopup="menu" aria-expanded={actions.settings?.kind === 'model'} onClick={() => actions.openGenerateSettings(id, 'model')}>
                {modelName(actions, str(data.model))}
              </button>
              <button
                type="button"
                data-canvas-settings-trigger={`${id}:parameters`}
                aria-label="设置比例、画质和数量"
                aria-haspopup="menu"
                aria-expanded={actions.settings?.kind === 'parameters'}
                onClick={() => actions.openGenerateSettings(id, 'parameters')}
              >
                {parametersLabel(data)}
              </button>
            </div>
          )}
          <button type="button" className="button primary canvas-node__run nodrag" aria-label="生成图片" title={readiness.reason} disabled={line.busy || !readiness.ready} onClick={() => actions.generate(id)}>
            {line.busy ? '生成中' : '生成'}
          </button>
        </>
      );
    }
    case 'video':
      return <VideoBody id={id} data={data} actions={actions} />;
    case 'image': {
      const path = str(data.localPath) || str((data.asset as JsonObject | null)?.localPath);
      if (path && data.mediaKind !== 'video') {
        return (
          <>
            <NodePicture path={path} alt={str((data.asset as JsonObject | null)?.name) || '素材'} node={node} actions={actions} />
            {node.selected && data.modelView ? <SnapshotButton id={id} /> : null}
          </>
        );
      }
      if (path) return <div className="canvas-node__media">{str((data.asset as JsonObject | null)?.name) || '视频'}</div>;
      const importing = actions.importingNodeId === id;
      return (
        <div className="canvas-node__empty">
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
    case 'helpwrite':
      return <HelpWriteBody id={id} data={data} actions={actions} />;
    case 'standard':
      return <StandardBody id={id} data={data} actions={actions} />;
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
        <span className="canvas-node__kind">{NODE_KIND_LABELS[type] ?? type}</span>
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
