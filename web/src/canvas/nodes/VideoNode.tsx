// The video node: its result (or phase), the strip of its references, and
// its composer ("视频创作坞") with one input card per picture and video.

import { useEffect, useRef, useState } from 'react';
import { Icon } from '../../components/Icon';
import { mediaCrossOrigin, safeMediaSource } from '../../components/ResultMedia';
import { PromptEditor } from '../../components/PromptEditor';
import type { JsonObject } from '../../lib/values';
import type { FrameRole, ReferencePreview, ViewerSource } from '../nodeActions/CanvasActions';
import type { NodeActions } from '../nodeActions/NodeActionsCache';
import type { CanvasNode } from '../nodes';
import { offersOmni, type VideoParams } from '../video';
import { durationLabel, videoBlockReason, videoDisplayState, videoPriceText, type VideoInputPlan, type VideoRef } from '../videoPlan';
import { ComposerDock } from './ComposerDock';
import { ReferenceThumb, SettingsTriggers } from './GenerateComposer';
import { GenerationProgress, useOnScreen } from './GenerationProgress';
import { NodePicture } from './NodePicture';

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export const minutesSeconds = (seconds: number) => {
  const whole = Math.round(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
};

export function videoParams(data: JsonObject): VideoParams {
  return {
    aspect: str(data.aspect),
    resolution: str(data.resolution),
    durationSeconds: typeof data.durationSeconds === 'number' ? data.durationSeconds : 5,
    generateAudio: data.generateAudio === true,
    catalogMode: str(data.catalogMode),
  };
}

/** The parameters button's summary: aspect · resolution · duration (· audio). */
export function videoParamsSummary(params: VideoParams, supportsAudio: boolean): string {
  const parts = [params.aspect || '比例', params.resolution || '分辨率', params.durationSeconds === -1 ? '智能' : durationLabel(params.durationSeconds)];
  if (supportsAudio) parts.push(params.generateAudio ? '有音频' : '无音频');
  return parts.join(' · ');
}

const ROLE_TEXT: Record<string, string> = { first: '首帧', last: '尾帧', reference: '参考图' };
const ROLE_CHOICES: [FrameRole, string][] = [['reference', '参考'], ['first', '首帧'], ['last', '尾帧']];

export interface VideoInputCardProps {
  entry: VideoRef;
  kind: 'image' | 'video';
  omni: boolean;
  preview?: ReferencePreview;
  actions: NodeActions;
  onLocate(): void;
  onRole(role: FrameRole): void;
  onRemove(): void;
}

export function VideoInputCard({ entry, kind, omni, preview, actions, onLocate, onRole, onRemove }: VideoInputCardProps) {
  return (
    <li className={`video-input-card video-input-card--${kind}`} data-edge-id={entry.edgeId}>
      <button type="button" className="video-input-card__thumb" aria-label={`定位${entry.label}`} onClick={onLocate}>
        {kind === 'video' ? (
          preview ? <video src={`${preview.src}#t=0.1`} muted preload="metadata" crossOrigin={mediaCrossOrigin(preview.src)} /> : null
        ) : entry.path ? (
          <NodePicture path={entry.path} alt={entry.label} side={64} actions={actions} small />
        ) : null}
        {kind === 'video' ? <span className="video-input-card__play" aria-hidden="true">▶</span> : null}
        {kind === 'video' && entry.durationSeconds ? <span className="video-input-card__duration">{minutesSeconds(entry.durationSeconds)}</span> : null}
        <span className="video-input-card__label">{entry.label}</span>
      </button>
      {kind === 'image' && omni ? (
        <div role="radiogroup" aria-label={`${entry.label}角色`} className="segmented video-input-card__roles">
          {ROLE_CHOICES.map(([role, text]) => (
            <button key={role} type="button" role="radio" aria-checked={entry.role === role} onClick={() => entry.role !== role && onRole(role)}>
              {text}
            </button>
          ))}
        </div>
      ) : (
        <span className="video-input-card__role">{kind === 'video' ? '参考视频' : ROLE_TEXT[entry.role]}</span>
      )}
      <button type="button" className="video-input-card__remove" aria-label={`移除${entry.label}`} title="移除" onClick={onRemove}>
        ×
      </button>
    </li>
  );
}

function VideoComposer({ id, data, actions, plan, paused, busy, phaseLabel }: { id: string; data: JsonObject; actions: NodeActions; plan: VideoInputPlan; paused: boolean; busy: boolean; phaseLabel: string }) {
  const addRef = useRef<HTMLButtonElement>(null);
  const model = actions.videoCatalogModels.find((m) => m.id === data.model);
  const params = videoParams(data);
  const price = videoPriceText(model, params, plan.videoRefs.length > 0);
  const prompt = actions.getPromptInfo(id).text;
  const blocking = plan.issues.find((i) => i.blocking)?.message;
  const reason = blocking ?? videoBlockReason(model, str(data.method) || 'text', prompt, params, plan.imageRefs.length, model ? price.credits : null, busy);
  const neutral = !blocking && (!model || !prompt.trim() || busy);
  const previews = new Map(actions.getReferencePreviews(id).map((p) => [p.edgeId, p]));
  const omni = offersOmni(model);
  const entries = [...plan.imageRefs.map((e) => ({ e, kind: 'image' as const })), ...plan.videoRefs.map((e) => ({ e, kind: 'video' as const }))];
  const dropping = actions.dropVideoNodeId === id;
  return (
    <>
      <section className="canvas-composer__inputs" aria-label="视频输入素材">
        <div className="canvas-composer__section-head">
          <span>素材</span>
          <small>描述里可用图1、视频1指代</small>
        </div>
        <div className={`video-input-row${dropping ? ' is-drop-target' : ''}`}>
          {entries.length > 0 ? (
            <ol className="video-input-cards">
              {entries.map(({ e, kind }) => (
                <VideoInputCard
                  key={e.edgeId}
                  entry={e}
                  kind={kind}
                  omni={omni}
                  preview={previews.get(e.edgeId)}
                  actions={actions}
                  onLocate={() => actions.locateNodes([e.nodeId])}
                  onRole={(role) => actions.setVideoFrameRole(id, e.edgeId, role)}
                  onRemove={() => {
                    actions.removeReference(id, e.edgeId);
                    requestAnimationFrame(() => addRef.current?.focus());
                  }}
                />
              ))}
            </ol>
          ) : null}
          <button ref={addRef} type="button" className="button secondary" disabled={actions.importingNodeId === id} onClick={() => actions.addVideoMaterials(id)}>
            {entries.length > 0 ? '添加素材' : '+ 添加图片或视频素材（也可以只写文字生成）'}
          </button>
          {dropping ? <span className="video-input-row__drop">松开以添加</span> : null}
        </div>
      </section>
      <section className="canvas-composer__prompt">
        <PromptEditor name="视频描述" value={prompt} placeholder="描述你想创作的视频，用图1、视频1指代素材…" onChange={(text) => actions.updatePrompt(id, text)} />
      </section>
      <footer className="canvas-composer__footer">
        {reason && !paused ? <div className={`canvas-node__issue${neutral ? '' : ' is-blocking'}`}>{neutral ? reason : `无法生成：${reason}`}</div> : null}
        <div className="canvas-composer__toolbar">
          <SettingsTriggers
            id={id}
            actions={actions}
            modelText={model?.shortName || model?.name || '视频模型'}
            modelTitle={model?.name}
            paramsLabel="设置比例、分辨率、时长和音频"
            paramsText={videoParamsSummary(params, model?.capabilities?.supportsGenerateAudio === true)}
          />
          <span className="canvas-composer__estimate" title={price.title}>
            {price.text}
          </span>
          {paused ? (
            <button type="button" className="button secondary" onClick={() => actions.retryDownload(str(data.taskId))}>
              重试下载
            </button>
          ) : (
            <button type="button" className="button primary canvas-composer__run" disabled={busy || Boolean(reason)} title={reason} onClick={() => actions.generate(id)}>
              {busy ? phaseLabel : '生成'}
            </button>
          )}
        </div>
        {plan.videoRefs.length > 0 && price.note ? <p className="canvas-node__note">{price.note}</p> : null}
      </footer>
    </>
  );
}

export function VideoNode({ node, actions }: { node: CanvasNode; actions: NodeActions }) {
  const { id, data } = node;
  const ref = useRef<HTMLDivElement>(null);
  const onScreen = useOnScreen(ref);
  const taskId = str(data.taskId);
  const task = taskId ? (actions.taskStates.get(taskId) as { status?: string } | undefined) : undefined;
  const retry = taskId ? (actions.downloadRetries.get(taskId) as { paused?: boolean } | undefined) : undefined;
  const paused = retry?.paused === true;
  const view = videoDisplayState(data, task?.status, paused);
  const plan = actions.getVideoInputPlan(id) as VideoInputPlan;
  const refs = actions.getReferencePreviews(id);
  // the result stays shown while a newer outcome is being confirmed
  const kept = view.status === 'pending_confirmation' ? str(data.url) || str(data.localPath) : '';
  const local = str(data.localPath);
  const result = view.video || kept;
  const src = local && (result === local || !view.video) ? actions.toMediaUrl(local) : safeMediaSource(result);
  const fallback = safeMediaSource(str(data.url));
  const [stage, setStage] = useState<'primary' | 'fallback' | 'failed'>('primary');
  useEffect(() => setStage('primary'), [result]);
  const playing = stage === 'primary' ? src || fallback : stage === 'fallback' ? fallback : '';
  let videoCount = 0;
  let pictureCount = 0;
  const viewerSources = (start: ViewerSource[]) => [...start, ...refs.map((r): ViewerSource => ({ src: r.original, label: r.label, mediaType: r.mediaType, fallbackSrc: r.fallbackSrc }))];
  return (
    <div ref={ref} className="canvas-video">
      {result && !actions.lowDetail ? (
        <>
          {playing ? (
            <video
              key={playing}
              className="canvas-video__player nodrag"
              controls
              preload="metadata"
              src={playing}
              crossOrigin={mediaCrossOrigin(playing)}
              onError={() => setStage(stage === 'primary' && fallback && fallback !== src ? 'fallback' : 'failed')}
            />
          ) : (
            <div className="canvas-video__failed">视频无法加载</div>
          )}
          {kept && !view.video ? <div className="canvas-node__status is-pending">结果待确认 · 保留上次结果</div> : null}
        </>
      ) : (
        <div className="canvas-video__placeholder">
          <Icon name="video" size={22} />
          {paused ? (
            <>
              <span>结果下载失败</span>
              <button type="button" className="button secondary nodrag" onClick={() => actions.retryDownload(taskId)}>
                重试下载
              </button>
            </>
          ) : view.spinner ? null : (
            <span className="canvas-node__status">{view.status === 'pending_confirmation' ? '结果待确认' : view.errorText || view.label}</span>
          )}
        </div>
      )}
      {view.spinner && !paused ? <GenerationProgress label={actions.taskPollError || view.label} paused={Boolean(actions.taskPollError)} animated={onScreen && !actions.lowDetail} /> : null}
      {refs.length > 0 && !actions.lowDetail ? (
        <ol className="canvas-video__refs nodrag">
          {refs.map((r) => {
            const n = r.mediaType === 'video' ? ++videoCount : ++pictureCount;
            return (
            <li
              key={r.edgeId}
              title={r.mediaType === 'video' ? `视频${n}` : `${r.label}（双击放大）`}
              onDoubleClick={() => {
                const sources = viewerSources([]);
                actions.openViewer(sources[0]!.src, sources[0]!.label, sources[0]!.mediaType, sources);
              }}
            >
              {r.mediaType === 'video' ? <ReferenceThumb entry={r} actions={actions} /> : r.localPath ? <NodePicture path={r.localPath} alt={`参考图 ${n}`} side={48} actions={actions} small /> : <img src={r.src} alt={`参考图 ${n}`} />}
            </li>
            );
          })}
        </ol>
      ) : null}
      {result && !actions.lowDetail ? (
        <button
          type="button"
          className="button ghost nodrag"
          aria-label="放大查看视频"
          onClick={() => {
            const sources = viewerSources([{ src: playing || src || fallback, label: '视频结果', mediaType: 'video', fallbackSrc: fallback || undefined }]);
            actions.openViewer(sources[0]!.src, '视频结果', 'video', sources);
          }}
        >
          放大查看
        </button>
      ) : null}
      {actions.activeComposerNodeId === id && !actions.lowDetail ? (
        <ComposerDock nodeId={id} label="视频创作坞" onClose={actions.closeComposer}>
          <VideoComposer id={id} data={data} actions={actions} plan={plan} paused={paused} busy={view.busy} phaseLabel={view.label} />
        </ComposerDock>
      ) : null}
    </div>
  );
}
