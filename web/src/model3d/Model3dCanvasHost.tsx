// The 3D side of an open canvas: the project runner's 3D controller behind
// the nodes' context, the viewer on a node's white model, and the end
// confirmation. The controller lives on the runner, so a job keeps its
// token and polling state across page switches.
import { type ReactNode, useCallback, useEffect, useMemo, useRef, useState, useSyncExternalStore } from 'react';
import type { Invoke } from '../api/commandClient';
import { ModalDialog } from '../components/ModalDialog';
import type { Clock, UuidSource } from '../lib/services';
import type { JsonObject } from '../lib/values';
import type { ReferenceMode } from '../model3d-viewer/renderings';
import type { Model3dCamera } from './camera';
import { loadModel3dViewer, type Model3dViewerChunk } from './chunks';
import { model3dProductPhotos } from './controllerLogic';
import type { Model3dAssetRecord, Model3dJob } from './jobs';
import { createModel3dViewNodes } from './model3dNodes';
import { Model3dContext, type Model3dContextValue, Model3dSnapshotContext } from './Model3dNode';
import { heldFor, type Hooks, type Model3dCanvasRunner } from './controllerHold';
import { loadModel3dEngine } from './engine';


const MODE_LABELS: Record<ReferenceMode, string> = { white: '白模', depth: '深度图', lineart: '线稿' };

export interface Model3dCanvasHostProps {
  runner: Model3dCanvasRunner;
  invoke: Invoke;
  pickFile(): Promise<string | null>;
  pickFolder(): Promise<string | null>;
  clock: Clock;
  uuid: UuidSource;
  now(): string;
  openRecords?(): void;
  onJobChanged?(job: Model3dJob): void;
  children: ReactNode;
}

type ViewImage = { localPath: string; width?: number; height?: number };

type Asset = Pick<Model3dAssetRecord, 'id' | 'name' | 'localPath' | 'previewPath' | 'recipePath'>;

const LOST_MODEL = '原3D模型文件无法读取，可能已被移动、删除或损坏。现有参考图已保留；请在3D记录中重新打开原任务恢复文件，或重新导入原GLB模型。';

/** A captured view's composition, reopened in the viewer. */
interface Composition {
  asset: Model3dAssetRecord;
  camera: Model3dCamera | null;
  mode: ReferenceMode;
  photos: string[];
  position: { x: number; y: number };
}

export function Model3dCanvasHost(props: Model3dCanvasHostProps) {
  const { runner, invoke } = props;
  const [viewing, setViewing] = useState<string | null>(null);
  const [viewer, setViewer] = useState<Model3dViewerChunk | null>(null);
  const [composition, setComposition] = useState<Composition | null>(null);
  const [lost, setLost] = useState(false);
  const opens = useRef(0);
  const latest = useRef(props);
  latest.current = props;

  const held = useMemo(() => heldFor(runner, invoke, props.uuid, props.clock), [runner, invoke, props.uuid, props.clock]);
  const controller = held.controller;
  // The controller outlives this view: its calls out reach whichever view shows the runner now.
  useEffect(() => {
    const hooks: Hooks = {
      pickFile: () => latest.current.pickFile(),
      openRecords: () => latest.current.openRecords?.(),
      jobChanged: (job) => latest.current.onJobChanged?.(job),
      openViewer: (nodeId) => setViewing(nodeId),
    };
    held.hooks = hooks;
    controller.mount();
    controller.setActive(true);
    return () => {
      if (held.hooks === hooks) held.hooks = null;
      controller.setActive(false);
      // One made with the runner keeps following its jobs while nothing of the project is shown.
      if (!held.withRunner) controller.unmount();
    };
  }, [held, controller]);
  useEffect(() => {
    if ((!viewing && !composition) || viewer) return;
    loadModel3dViewer().then(setViewer, () => {
      setViewing(null);
      setComposition(null);
    });
  }, [viewing, composition, viewer]);
  useEffect(
    () => () => {
      opens.current += 1;
    },
    [],
  );

  const snapshots = useMemo(
    () => ({
      openSnapshot: (nodeId: string) => {
        const node = latest.current.runner.nodes.find((n) => n.id === nodeId);
        const view = node?.data.modelView as { modelId?: string; camera?: unknown; referenceMode?: ReferenceMode; referencePaths?: string[] } | undefined;
        if (!node || !view?.modelId) return;
        const open = ++opens.current;
        invoke('get_model3d_asset', { id: view.modelId }).then(
          (asset) => {
            if (open !== opens.current) return;
            setViewing(null);
            setComposition({
              asset: asset as Model3dAssetRecord,
              camera: (view.camera as Model3dCamera | null) ?? null,
              mode: view.referenceMode ?? 'white',
              photos: Array.isArray(view.referencePaths) ? view.referencePaths : [],
              position: { x: node.position.x + 340, y: node.position.y },
            });
          },
          () => {
            if (open === opens.current) setLost(true);
          },
        );
      },
    }),
    [invoke],
  );

  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const context = useMemo<Model3dContextValue>(
    () => ({
      run: (id, action) => void controller.run(id, action),
      busyIds: state.busyIds,
      activityLabels: state.activityLabels,
      models: state.models,
      catalogStatus: state.catalogStatus,
      analysisSupported: state.analysisSupported,
      divuvModelId: state.divuvModelId,
      refreshModels: controller.refreshModels,
    }),
    [controller, state],
  );

  const patchNode = useCallback(
    (id: string, change: (data: JsonObject) => JsonObject | null) =>
      runner.setNodes((nodes) =>
        nodes.map((node) => {
          if (node.id !== id) return node;
          const data = change(node.data);
          return data ? { ...node, data } : node;
        }),
      ),
    [runner],
  );

  const node = viewing ? runner.nodes.find((n) => n.id === viewing && n.type === 'model3d') : undefined;
  const asset = (node?.data.asset as Asset | null | undefined) ?? null;
  useEffect(() => {
    if (viewing && !asset) setViewing(null);
  }, [viewing, asset]);

  const viewerServices = useMemo(() => ({ invoke, loadEngine: loadModel3dEngine, pickFolder: () => latest.current.pickFolder() }), [invoke]);
  const sameAsset = (data: JsonObject, id: string) => (data.asset as Asset | null)?.id === id;

  const ending = state.endConfirmNodeId ? runner.nodes.find((n) => n.id === state.endConfirmNodeId) : undefined;
  const endingBusy = ending ? state.activityLabels.has(ending.id) && !state.ending : false;

  return (
    <Model3dContext.Provider value={context}>
      <Model3dSnapshotContext.Provider value={snapshots}>{props.children}</Model3dSnapshotContext.Provider>
      {composition && !viewer ? (
        <div className="model3d-loading" role="status">
          正在恢复3D构图…
        </div>
      ) : null}
      {composition && viewer ? (
        <viewer.Model3dViewer
          key={`composition:${composition.asset.id}`}
          asset={composition.asset}
          camera={composition.camera}
          context={composition.asset.context ?? null}
          initialMode={composition.mode}
          canSnapshot
          services={viewerServices}
          onClose={() => {
            opens.current += 1;
            setComposition(null);
          }}
          onCamera={(record) => setComposition((now) => (now ? { ...now, camera: record } : now))}
          onReplaceAsset={(next, record, nextContext) =>
            setComposition((now) => (now ? { ...now, asset: { ...now.asset, ...next, context: nextContext }, camera: record } : now))
          }
          onSnapshot={async (image, record, makeGenerator, mode) => {
            const shown = composition;
            const saved = (await invoke('save_model3d_view', { name: `${shown.asset.name}_视图`, png: image })) as ViewImage;
            const made = createModel3dViewNodes({
              asset: { ...shown.asset },
              camera: record,
              image: saved,
              mode,
              photos: shown.photos,
              position: shown.position,
              makeGenerator,
              now: latest.current.now(),
            });
            runner.setNodes((nodes) => [...nodes, ...made.nodes]);
            runner.setEdges((edges) => [...edges, ...made.edges]);
          }}
        />
      ) : null}
      {lost ? (
        <ModalDialog
          title="3D构图"
          className="model3d-lost-dialog"
          onClose={() => setLost(false)}
          footer={
            <button type="button" className="button primary" onClick={() => setLost(false)}>
              知道了
            </button>
          }
        >
          <p>{LOST_MODEL}</p>
        </ModalDialog>
      ) : null}
      {viewing && node && asset && viewer ? (
        <viewer.Model3dViewer
          key={`${viewing}:${asset.id}`}
          asset={asset}
          camera={(node.data.camera as Model3dCamera | null) ?? null}
          context={null}
          canSnapshot
          services={viewerServices}
          onClose={() => setViewing(null)}
          onCamera={(record) => patchNode(node.id, (data) => (sameAsset(data, asset.id) ? { ...data, camera: record as unknown as JsonObject } : null))}
          onReplaceAsset={(next, record) =>
            patchNode(node.id, (data) =>
              sameAsset(data, asset.id)
                ? {
                    ...data,
                    asset: { id: next.id, name: next.name, localPath: next.localPath, previewPath: next.previewPath, recipePath: next.recipePath },
                    camera: record as unknown as JsonObject,
                  }
                : null,
            )
          }
          onPreview={async (image, record) => {
            if (asset.previewPath) return;
            const saved = (await invoke('save_model3d_view', { name: `${asset.name}_预览`, png: image })) as { localPath: string };
            const updated = (await invoke('update_model3d_asset_preview', { id: asset.id, previewPath: saved.localPath })) as Asset;
            patchNode(node.id, (data) =>
              sameAsset(data, asset.id) ? { ...data, asset: { ...(data.asset as JsonObject), previewPath: updated.previewPath }, camera: record as unknown as JsonObject } : null,
            );
          }}
          onSnapshot={async (image, record, makeGenerator, mode) => {
            const saved = (await invoke('save_model3d_view', { name: `${asset.name}_${MODE_LABELS[mode]}`, png: image })) as ViewImage;
            const made = createModel3dViewNodes({
              asset: { ...asset },
              camera: record,
              image: saved,
              mode,
              photos: model3dProductPhotos(node.id, runner.nodes, runner.edges),
              position: { x: node.position.x + 340, y: node.position.y },
              makeGenerator,
              now: latest.current.now(),
            });
            runner.setNodes((nodes) => [...nodes, ...made.nodes]);
            runner.setEdges((edges) => [...edges, ...made.edges]);
          }}
        />
      ) : null}
      {ending ? (
        <ModalDialog
          title="结束待核对任务"
          className="model3d-end-dialog"
          onClose={() => controller.closeEndConfirmation()}
          footer={
            <>
              <button type="button" className="button secondary" disabled={endingBusy || state.ending} onClick={() => controller.closeEndConfirmation()}>
                保留任务
              </button>
              <button type="button" className="button danger" disabled={endingBusy || state.ending} onClick={() => void controller.confirmEnd()}>
                {state.ending ? '正在结束…' : '确认结束'}
              </button>
            </>
          }
        >
          <p>只解除 Lumidra 的任务锁定，不会取消上游处理或退费。现有白模会保留。</p>
        </ModalDialog>
      ) : null}
    </Model3dContext.Provider>
  );
}
