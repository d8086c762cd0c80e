// The 3D viewer dialog: one white model, its composition (lens, frame,
// standard views), the three reference renderings, GLB export and captures
// for the canvas. The view is saved as the user moves it; the dialog closes
// only once that save went through, or the user explicitly drops it.
import { useCallback, useEffect, useRef, useState } from 'react';
import type { Invoke } from '../api/commandClient';
import { ModalDialog } from '../components/ModalDialog';
import { Select } from '../components/Select';
import {
  createViewSaveQueue,
  type Frame,
  isValidFrame,
  listedFrameRatio,
  type Model3dCamera,
  model3dFocalLengths,
  model3dFrameRatios,
  model3dStandardViews,
  type ViewSaveQueue,
} from '../model3d/camera';
import type { Model3dAssetRecord } from '../model3d/jobs';
import type { Model3dEngine } from '../model3d/engine';
import { plainError, VIEWER_FALLBACKS } from './errors';
import type { ReferenceMode } from './renderings';
import { Model3dQualityPanel } from './Model3dQualityPanel';
import { createModel3dStage, type Model3dStage } from './stage';

export const MODE_LABELS: Record<ReferenceMode, string> = { white: '白模', depth: '深度图', lineart: '线稿' };
const MODES: ReferenceMode[] = ['white', 'depth', 'lineart'];
const CUSTOM_FRAME_MESSAGE = '宽高须为1–10000，比例在1:8到8:1之间。';

const shortError = (error: unknown) => [...plainError(error)].slice(0, 200).join('');

export interface Model3dViewerServices {
  invoke: Invoke;
  loadEngine(): Promise<Model3dEngine>;
  /** The native folder dialog; null when cancelled. */
  pickFolder(): Promise<string | null>;
}

export interface Model3dViewerProps {
  asset: Pick<Model3dAssetRecord, 'id' | 'name' | 'localPath' | 'previewPath' | 'recipePath'>;
  camera: Model3dCamera | null;
  context: Model3dAssetRecord['context'] | null;
  initialMode?: ReferenceMode;
  canSnapshot: boolean;
  services: Model3dViewerServices;
  onClose(): void;
  onCamera?(record: Model3dCamera): void;
  onSnapshot?(image: string, record: Model3dCamera, makeGenerator: boolean, mode: ReferenceMode): Promise<void> | void;
  onPreview?(image: string, record: Model3dCamera): Promise<void> | void;
  /** A refined copy replaces the model; without it the quality panel is hidden. */
  onReplaceAsset?(asset: Model3dAssetRecord, record: Model3dCamera, context: Model3dAssetRecord['context'] | null): void;
}

type Phase = 'loading' | 'ready' | 'error';

export function Model3dViewer(props: Model3dViewerProps) {
  const { asset, services } = props;
  const container = useRef<HTMLDivElement>(null);
  const stage = useRef<Model3dStage | null>(null);
  const queue = useRef<ViewSaveQueue | null>(null);
  const saveFailed = useRef(false);
  const latest = useRef(props);
  latest.current = props;
  const [phase, setPhase] = useState<Phase>('loading');
  const [stageError, setStageError] = useState('');
  const [record, setRecord] = useState<Model3dCamera | null>(null);
  const [mode, setMode] = useState<ReferenceMode>(props.initialMode ?? 'white');
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');
  const [saveError, setSaveError] = useState('');
  const [context, setContext] = useState<Model3dAssetRecord['context'] | null>(props.context);
  const modeRef = useRef(mode);
  modeRef.current = mode;

  useEffect(() => {
    let cancelled = false;
    let scene: unknown = null;
    let engine: Model3dEngine | null = null;
    setPhase('loading');
    setRecord(null);
    setSaveError('');
    const saves = createViewSaveQueue(
      async (camera) => {
        await services.invoke('update_model3d_view', { id: asset.id, camera });
        saveFailed.current = false;
        setSaveError('');
      },
      (error) => {
        saveFailed.current = true;
        setSaveError(`构图保存失败：${plainError(error)}`);
      },
    );
    queue.current = saves;
    const emit = (next: Model3dCamera) => {
      setRecord(next);
      latest.current.onCamera?.(next);
      saves.enqueue(next);
    };
    (async () => {
      setContext(latest.current.context);
      const stored = (await services.invoke('get_model3d_asset', { id: asset.id }).catch(() => null)) as {
        camera?: Model3dCamera | null;
        context?: Model3dAssetRecord['context'];
      } | null;
      if (!cancelled && stored?.context) setContext(stored.context);
      engine = await services.loadEngine();
      const base64 = (await services.invoke('read_model3d_asset', { path: asset.localPath })) as string;
      scene = await engine.loadModelGlb(engine.fromBase64(base64));
      if (cancelled || !container.current) return;
      const made = createModel3dStage(container.current, scene as never, latest.current.camera ?? stored?.camera ?? null, emit);
      stage.current = made;
      made.setMode(modeRef.current);
      emit(made.current());
      setPhase('ready');
      if (!asset.previewPath && latest.current.onPreview) {
        try {
          const shot = made.capture('white');
          await latest.current.onPreview(shot.image, shot.record);
        } catch {
          // The preview is a convenience; the viewer works without it.
        }
      }
    })().catch((error: unknown) => {
      if (cancelled) return;
      stage.current?.dispose();
      stage.current = null;
      setStageError(plainError(error, VIEWER_FALLBACKS.load));
      setPhase('error');
    });
    return () => {
      cancelled = true;
      stage.current?.dispose();
      stage.current = null;
      if (engine && scene) engine.disposeModel(scene as never);
      void saves.close();
    };
  }, [asset.id, asset.localPath, services]);

  useEffect(() => {
    stage.current?.setInteractive(!busy);
  }, [busy]);

  const withStage = (work: (s: Model3dStage) => void) => {
    const s = stage.current;
    if (!s) return;
    try {
      work(s);
      setRecord(s.current());
    } catch (error) {
      setMessage(shortError(error));
    }
  };

  const chooseMode = (next: ReferenceMode) => {
    const s = stage.current;
    if (!s) return setMode(next);
    try {
      s.setMode(next);
      setMode(next);
    } catch (error) {
      setMessage(shortError(error));
    }
  };

  const close = useCallback(async () => {
    const s = stage.current;
    const saves = queue.current;
    if (s && saves) {
      saveFailed.current = false;
      saves.enqueue(s.current());
      await saves.flush();
      if (saveFailed.current) return;
    }
    latest.current.onClose();
  }, []);

  const retrySave = async () => {
    const s = stage.current;
    if (!s || !queue.current) return;
    saveFailed.current = false;
    queue.current.enqueue(s.current());
    await queue.current.flush();
  };

  const discardAndClose = () => {
    queue.current?.discard();
    latest.current.onClose();
  };

  const snapshot = async (makeGenerator: boolean) => {
    const s = stage.current;
    if (!s || !props.onSnapshot) return;
    setBusy(true);
    try {
      const shot = s.capture(mode);
      queue.current?.enqueue(shot.record);
      await queue.current?.flush();
      await props.onSnapshot(shot.image, shot.record, makeGenerator, mode);
      setMessage(`${MODE_LABELS[mode]}${makeGenerator ? '及生图节点已加入画布' : '已加入画布'}。`);
    } catch (error) {
      setMessage(shortError(error));
    } finally {
      setBusy(false);
    }
  };

  const exportGlb = async () => {
    setBusy(true);
    try {
      const folder = await services.pickFolder();
      if (folder === null) return;
      await services.invoke('export_model3d_asset', { path: asset.localPath, targetDir: folder });
      setMessage('GLB已导出。');
    } catch (error) {
      setMessage(shortError(error));
    } finally {
      setBusy(false);
    }
  };

  const ready = phase === 'ready';
  const canvasTitle = props.canSnapshot ? undefined : '请先打开画布项目';
  const footer = (
    <div className="model3d-dialog-footer">
      <span className="model3d-status" role="status">
        {busy ? '正在处理…' : message}
      </span>
      <button type="button" className="button secondary" disabled={!ready || busy} onClick={() => void exportGlb()}>
        导出GLB
      </button>
      <button type="button" className="button secondary" disabled={!ready || busy || !props.canSnapshot} title={canvasTitle} onClick={() => void snapshot(true)}>
        视图用于生图
      </button>
      <button type="button" className="button primary" disabled={!ready || busy || !props.canSnapshot} title={canvasTitle} onClick={() => void snapshot(false)}>
        视图加入画布
      </button>
    </div>
  );

  return (
    <ModalDialog title={asset.name} onClose={() => void close()} footer={footer} className="model3d-dialog" closeLabel="关闭三维查看器">
      {saveError ? (
        <div className="model3d-save-error" role="alert">
          <span>{saveError}</span>
          <button type="button" className="button secondary" onClick={() => void retrySave()}>
            重试保存
          </button>
          <button type="button" className="button ghost" onClick={discardAndClose}>
            放弃未保存构图并关闭
          </button>
        </div>
      ) : null}
      <div className="model3d-workspace">
        <div className="model3d-main">
          <div className="model3d-toolbar">
            <div className="segmented" role="radiogroup" aria-label="参考图类型">
              {MODES.map((m) => (
                <button key={m} type="button" role="radio" aria-checked={mode === m} className={mode === m ? 'active' : undefined} disabled={!ready} onClick={() => chooseMode(m)}>
                  {MODE_LABELS[m]}
                </button>
              ))}
            </div>
            <button type="button" className="button secondary" disabled={!ready || busy} onClick={() => withStage((s) => s.fit())}>
              完整显示
            </button>
          </div>
          <div className="model3d-stage" ref={container} data-state={phase}>
            {phase === 'loading' ? <p className="model3d-stage-note">正在加载白模…</p> : null}
            {phase === 'error' ? (
              <p className="model3d-stage-note" role="alert">
                {stageError}
              </p>
            ) : null}
          </div>
          <p className="model3d-hint">拖动旋转 · 滚轮缩放 · 右键平移</p>
        </div>
        <aside className="model3d-side" aria-label="构图设置">
          {props.onReplaceAsset ? (
            <Model3dQualityPanel
              asset={asset}
              camera={record}
              context={context}
              disabled={!ready || busy}
              services={services}
              onBusy={setBusy}
              onMessage={setMessage}
              onReplace={(next, camera, nextContext) => latest.current.onReplaceAsset?.(next, camera, (nextContext as Model3dAssetRecord['context']) ?? null)}
            />
          ) : null}
          {record ? <Model3dCompositionPanel record={record} disabled={!ready || busy} stage={withStage} /> : null}
        </aside>
      </div>
    </ModalDialog>
  );
}

interface CompositionProps {
  record: Model3dCamera;
  disabled: boolean;
  stage(work: (s: Model3dStage) => void): void;
}

const ratioText = ([w, h]: Frame) => `${w}:${h}`;

export function Model3dCompositionPanel({ record, disabled, stage }: CompositionProps) {
  const frame = record.frame ?? [3, 2];
  const listed = listedFrameRatio(frame);
  const [custom, setCustom] = useState<{ width: string; height: string } | null>(null);
  const [customError, setCustomError] = useState('');
  const showCustom = custom !== null || listed === null;
  const customValues = custom ?? { width: String(frame[0]), height: String(frame[1]) };
  const applyCustom = () => {
    const next: Frame = [Number(customValues.width), Number(customValues.height)];
    if (!isValidFrame(next)) return setCustomError(CUSTOM_FRAME_MESSAGE);
    setCustomError('');
    setCustom(null);
    stage((s) => s.setFrame(next));
  };
  return (
    <section className="model3d-composition" aria-label="镜头与画幅">
      <h3>
        构图{record.focalLength === undefined ? <span className="model3d-note">原视角</span> : null}
      </h3>
      <div className="model3d-field">
        <span>焦段</span>
        <div className="model3d-lenses" role="group" aria-label="镜头焦段">
          {model3dFocalLengths.map((f) => (
            <button key={f} type="button" aria-pressed={record.focalLength === f} disabled={disabled} onClick={() => stage((s) => s.setLens(f))}>
              {f}
            </button>
          ))}
          <span className="model3d-unit">mm</span>
        </div>
      </div>
      <label className="model3d-field">
        <span>画幅</span>
        <Select
          aria-label="画幅比例"
          disabled={disabled}
          value={showCustom ? 'custom' : ratioText(listed!)}
          onChange={(event) => {
            if (event.target.value === 'custom') return setCustom({ width: String(frame[0]), height: String(frame[1]) });
            const chosen = model3dFrameRatios.find((r) => ratioText(r) === event.target.value);
            if (chosen) {
              setCustom(null);
              stage((s) => s.setFrame(chosen));
            }
          }}
        >
          {model3dFrameRatios.map((r) => (
            <option key={ratioText(r)} value={ratioText(r)}>
              {ratioText(r)}
            </option>
          ))}
          <option value="custom">自定义</option>
        </Select>
      </label>
      <button type="button" className="button secondary" aria-label="切换横竖画幅" disabled={disabled || frame[0] === frame[1]} onClick={() => stage((s) => s.setFrame([frame[1], frame[0]]))}>
        横竖切换
      </button>
      <label className="model3d-check">
        <input type="checkbox" checked={record.keepSubjectSize !== false} disabled={disabled} onChange={(event) => stage((s) => s.setKeepSize(event.target.checked))} />
        切焦段保持主体大小
      </label>
      {showCustom ? (
        <div className="model3d-custom-frame">
          <input aria-label="自定义画幅宽" type="number" min={1} max={10000} value={customValues.width} onChange={(e) => setCustom({ ...customValues, width: e.target.value })} />
          <input aria-label="自定义画幅高" type="number" min={1} max={10000} value={customValues.height} onChange={(e) => setCustom({ ...customValues, height: e.target.value })} />
          <button type="button" className="button secondary" disabled={disabled} onClick={applyCustom}>
            应用画幅
          </button>
          {customError ? <p role="alert">{customError}</p> : null}
        </div>
      ) : null}
      <details className="model3d-views">
        <summary>标准视角</summary>
        <div role="toolbar" aria-label="白模标准视角">
          {model3dStandardViews.map((v) => (
            <button key={v.label} type="button" disabled={disabled} onClick={() => stage((s) => s.direction(v.direction))}>
              {v.label}
            </button>
          ))}
        </div>
      </details>
    </section>
  );
}
