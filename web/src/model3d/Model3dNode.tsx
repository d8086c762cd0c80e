// The body of a canvas node of kind "model3d": photos in, a model and
// instructions chosen, one button to model. It holds no job logic: every
// action goes to the controller through the 3D context.
import { createContext, useContext } from 'react';
import { Icon } from '../components/Icon';
import { Select } from '../components/Select';
import { Model3dNotice } from './Model3dNotice';
import type { JsonObject } from '../lib/values';
import type { CatalogStatus } from './controllerLogic';
import {
  classifyModel3dNotice,
  type Model3dAction,
  model3dActivityLabel,
  type Model3dModel,
  model3dStatusLabels,
  type Model3dStatus,
  noticeSolution,
  pickDefaultModel3dModel,
} from './notices';

export interface Model3dContextValue {
  run(nodeId: string, action: Model3dAction): void;
  busyIds: ReadonlySet<string>;
  activityLabels: ReadonlyMap<string, string>;
  models: Model3dModel[];
  catalogStatus: CatalogStatus;
  analysisSupported: boolean;
  divuvModelId: string | null;
  refreshModels(): void;
}

export const Model3dContext = createContext<Model3dContextValue | null>(null);

/** Reopens the 3D composition an image node was captured from ("3D构图"). */
export const Model3dSnapshotContext = createContext<{ openSnapshot(nodeId: string): void } | null>(null);

export interface ReferencePreview {
  edgeId: string;
  label: string;
  src: string;
  localPath: string;
}

export interface Model3dNodeServices {
  getReferencePreviews(nodeId: string): ReferencePreview[];
  updateNodeData(nodeId: string, patch: JsonObject): void;
  openViewer(src: string, label: string): void;
  removeReference(nodeId: string, edgeId: string): void;
  toAssetUrl(path: string): string;
  lowDetail: boolean;
}

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function model3dNodeClasses(data: JsonObject, selected: boolean, busy: boolean): string {
  const classes = ['canvas-node', 'model3d-node'];
  if (selected) classes.push('is-selected');
  if (data.asset) classes.push('has-asset');
  if (str(data.errorText) || data.status === 'pending_confirmation') classes.push('has-notice');
  if (busy) classes.push('is-loading');
  return classes.join(' ');
}

export function Model3dNodeBody({ id, data, services }: { id: string; data: JsonObject; selected?: boolean; services: Model3dNodeServices }) {
  const ctx = useContext(Model3dContext);
  if (!ctx) return null;
  const status = (str(data.status) || 'idle') as Model3dStatus;
  const busy = ctx.activityLabels.has(id) || ctx.busyIds.has(id) || status === 'queued' || status === 'running';
  const locked = busy || status === 'pending_confirmation';
  const modelId = str(data.modelId);
  const fallback = pickDefaultModel3dModel(ctx.models);
  const effective = modelId ? ctx.models.find((m) => m.id === modelId) : fallback;
  const ready = ctx.catalogStatus === 'ready';
  const missing = modelId !== '' && !ctx.models.some((m) => m.id === modelId) && ready;
  const busyLabel = ctx.activityLabels.get(id) ?? model3dActivityLabel(data);
  const asset = data.asset as { name?: string; previewPath?: string } | null;
  const photos = services.getReferencePreviews(id);
  const instructions = str(data.instructions);
  const useDivuv = data.useDivuv === true;
  const noDivuv = !ctx.divuvModelId;
  const task = str(data.jobId) || str(data.requestId);
  const phase = str(data.phase);
  const primaryText = busy
    ? '处理中…'
    : phase === 'structure_error' && str(data.analysisJobId)
      ? '按结构修正'
      : asset
        ? '重新生成'
        : '生成白模';
  const set = (patch: JsonObject) => services.updateNodeData(id, patch);

  const settings = (
    <div className="model3d-node-settings">
      <label className="model3d-field">
        <span>模型</span>
        <span className="model3d-select-row">
          <Select
            aria-label="3D建模模型"
            className="nodrag"
            value={modelId}
            disabled={locked || !ready || ctx.models.length === 0}
            onChange={(e) => set({ modelId: e.target.value, errorText: '' })}
          >
            <option value="">
              {ctx.catalogStatus === 'loading' ? '正在加载模型…' : fallback ? `默认 · ${fallback.name}` : '暂无可用模型'}
            </option>
            {modelId && !ctx.models.some((m) => m.id === modelId) ? (
              <option value={modelId}>{ctx.catalogStatus === 'loading' ? '正在读取所选模型…' : '所选模型已不可用'}</option>
            ) : null}
            {ctx.models.map((m) => (
              <option key={m.id} value={m.id}>
                {m.name}
              </option>
            ))}
          </Select>
          <button
            type="button"
            className="button secondary nodrag"
            aria-label="刷新3D模型列表"
            title="刷新模型列表"
            disabled={busy || ctx.catalogStatus === 'loading'}
            onClick={() => ctx.refreshModels()}
          >
            <Icon name="refresh" />
          </button>
        </span>
      </label>
      <label className="model3d-check" title={noDivuv ? '在后台3D白模模型列表启用Divuv' : undefined}>
        <input
          type="checkbox"
          role="switch"
          className="nodrag"
          checked={useDivuv}
          disabled={locked || !ready || (!useDivuv && (!ctx.analysisSupported || noDivuv))}
          onChange={(e) => set({ useDivuv: e.target.checked, errorText: '' })}
        />
        Divuv 分析
      </label>
      <div className="model3d-photos">
        <span>产品照片 {photos.length}/6</span>
        {photos.map((photo) => (
          <span key={photo.edgeId} className="model3d-photo">
            <button type="button" className="model3d-photo-view nodrag" aria-label={`查看 ${photo.label}`} onClick={() => services.openViewer(photo.src, photo.label)}>
              <img src={photo.src} alt="" />
            </button>
            <button type="button" className="button ghost model3d-photo-remove nodrag" aria-label={`移除 ${photo.label}`} disabled={locked} onClick={() => services.removeReference(id, photo.edgeId)}>
              ×
            </button>
          </span>
        ))}
      </div>
      {photos.length === 0 && !asset ? <p className="model3d-note">从左侧连接产品照片，或导入已有模型。</p> : null}
      <details className="model3d-instructions">
        <summary>
          建模说明<span className="model3d-note">选填{instructions.trim() ? ' · 已填写' : ''}</span>
        </summary>
        <span className="model3d-note">补充形状或结构要求</span>
        <textarea
          className="text-input nodrag nowheel"
          aria-label="白模建模说明"
          placeholder="例如：保留顶部开口和底座直角"
          value={instructions}
          disabled={locked}
          onChange={(e) => set({ instructions: e.target.value })}
        />
      </details>
      <div className="model3d-node-actions">
        <button
          type="button"
          className="button primary nodrag"
          disabled={locked || !ready || ctx.models.length === 0 || missing}
          onClick={() => ctx.run(id, 'generate')}
        >
          {primaryText}
        </button>
        <button type="button" className="button secondary nodrag" disabled={locked} onClick={() => ctx.run(id, 'import')}>
          <Icon name="folder" />
          导入 GLB
        </button>
      </div>
      {str(data.lastModelName) && str(data.lastModelName) !== effective?.name ? (
        <details className="model3d-node-section">
          <summary>上次任务</summary>
          {str(data.lastModelName)}
        </details>
      ) : null}
      {ctx.catalogStatus === 'error' ? (
        <p className="model3d-note" role="alert">
          模型列表加载失败，请刷新重试。
        </p>
      ) : missing ? (
        <p className="model3d-note" role="alert">
          原选模型不可用，请选择其他模型。
        </p>
      ) : null}
    </div>
  );

  return (
    <div className="model3d-node-body">
      <header className="model3d-node-header">
        <span className="model3d-cube" aria-hidden="true" />
        <strong>3D 白模</strong>
        <button type="button" className="button ghost nodrag" onClick={() => ctx.run(id, 'history')}>
          3D 记录
        </button>
        {model3dStatusLabels[status] ? <span className="model3d-status-label">{model3dStatusLabels[status]}</span> : null}
      </header>
      {asset ? (
        <div className="model3d-node-preview">
          <button type="button" className="model3d-node-picture nodrag" aria-label="打开三维白模查看器" title="打开白模" disabled={busy} onClick={() => ctx.run(id, 'view')}>
            {asset.previewPath ? (
              <img src={services.toAssetUrl(asset.previewPath)} alt="" draggable={false} />
            ) : (
              <>
                <span className="model3d-cube" aria-hidden="true" />
                <span>{asset.name}</span>
              </>
            )}
          </button>
          {status !== 'succeeded' ? <span className="model3d-badge">上次结果</span> : null}
        </div>
      ) : (
        <div className="model3d-node-preview is-empty" aria-label="白模预览区域" />
      )}
      {asset ? (
        <>
          <button type="button" className="button secondary nodrag" disabled={busy} onClick={() => ctx.run(id, 'view')}>
            打开构图
          </button>
          <details className="model3d-node-section">
            <summary>重新生成 / 替换模型</summary>
            {settings}
          </details>
        </>
      ) : (
        settings
      )}
      {busy ? null : (
        <Model3dNotice
          key={`${task}|${status}|${str(data.errorText)}`}
          status={status}
          errorText={str(data.errorText)}
          taskNumber={task}
          disabled={locked}
          onAction={(action) => (action === 'refresh' ? ctx.refreshModels() : ctx.run(id, action))}
        />
      )}
      {str(data.requestId) && status === 'pending_confirmation' ? (
        <div className="model3d-node-actions">
          <button type="button" className="button secondary nodrag" disabled={busy} onClick={() => ctx.run(id, 'query')}>
            查询原任务
          </button>
          {str(data.jobId) ? (
            <button type="button" className="button ghost nodrag" onClick={() => ctx.run(id, 'end')}>
              结束待核对任务
            </button>
          ) : null}
        </div>
      ) : null}
      {busy ? (
        <div className={`canvas-loading-overlay${services.lowDetail ? '' : ' is-animated'}`} role="status">
          <span>{busyLabel}</span>
          {str(data.errorText) && classifyModel3dNotice(status, str(data.errorText)) ? (
            <p>{classifyModel3dNotice(status, str(data.errorText))!.title}</p>
          ) : null}
        </div>
      ) : null}
    </div>
  );
}
