// Hosts the 3D record dialog for the whole interface and, over it, the
// viewer for the record chosen there. Both arrive as their own scripts.
import { createContext, type ReactNode, useCallback, useContext, useEffect, useMemo, useState } from 'react';
import type { Invoke } from '../api/commandClient';
import type { RecordSelection } from '../model3d-library-dialog/libraryLogic';
import type { ReferenceMode } from '../model3d-viewer/renderings';
import type { Model3dCamera } from './camera';
import { loadModel3dLibraryDialog, loadModel3dViewer, type Model3dLibraryChunk, type Model3dViewerChunk } from './chunks';
import type { Model3dJob } from './jobs';
import { loadModel3dEngine } from './engine';

export interface Model3dRecordContextValue {
  open(): void;
  jobChanged(job: Model3dJob): void;
}

const RecordContext = createContext<Model3dRecordContextValue>({ open: () => undefined, jobChanged: () => undefined });
export const useModel3dRecords = () => useContext(RecordContext);

export interface Model3dRecordHostProps {
  invoke: Invoke;
  toAssetUrl(path: string): string;
  pickFolder(): Promise<string | null>;
  canAddToCanvas: boolean;
  onAdd?(selection: RecordSelection): void;
  onJobChanged?(job: Model3dJob): void;
  onSnapshot?(selection: RecordSelection, image: string, record: Model3dCamera, makeGenerator: boolean, mode: ReferenceMode): Promise<void> | void;
  children: ReactNode;
}

// The browser's text of a failed script fetch is not for the page.
const CHUNK_FAILED = '3D 组件加载失败，请检查安装后重试。';

export function Model3dRecordHost(props: Model3dRecordHostProps) {
  const { invoke, toAssetUrl, pickFolder } = props;
  const [open, setOpen] = useState(false);
  const [dialog, setDialog] = useState<Model3dLibraryChunk | null>(null);
  const [viewer, setViewer] = useState<Model3dViewerChunk | null>(null);
  const [viewing, setViewing] = useState<RecordSelection | null>(null);
  const [error, setError] = useState('');

  useEffect(() => {
    if (!open || dialog) return;
    loadModel3dLibraryDialog().then(setDialog, () => setError(CHUNK_FAILED));
  }, [open, dialog]);
  useEffect(() => {
    if (!viewing || viewer) return;
    loadModel3dViewer().then(setViewer, () => setError(CHUNK_FAILED));
  }, [viewing, viewer]);

  const jobChanged = props.onJobChanged;
  const context = useMemo<Model3dRecordContextValue>(
    () => ({ open: () => setOpen(true), jobChanged: (job) => jobChanged?.(job) }),
    [jobChanged],
  );
  const services = useMemo(() => ({ invoke, toAssetUrl, loadEngine: loadModel3dEngine, pickFolder }), [invoke, toAssetUrl, pickFolder]);

  const savePreview = useCallback(
    async (image: string) => {
      const shown = viewing;
      if (!shown) return;
      const saved = (await invoke('save_model3d_view', { name: `${shown.asset.name}_预览`, png: image })) as { localPath: string };
      const asset = (await invoke('update_model3d_asset_preview', { id: shown.asset.id, previewPath: saved.localPath })) as RecordSelection['asset'];
      setViewing((now) => (now && now.asset.id === shown.asset.id ? { ...now, asset: { ...now.asset, previewPath: asset.previewPath } } : now));
    },
    [invoke, viewing],
  );

  return (
    <RecordContext.Provider value={context}>
      {props.children}
      {open && !dialog ? (
        <div className="model3d-loading" role="status">
          {error || '正在打开3D记录…'}
        </div>
      ) : null}
      {open && dialog ? (
        <dialog.Model3dLibraryDialog
          hidden={viewing !== null}
          canAddToCanvas={props.canAddToCanvas}
          services={services}
          onClose={() => setOpen(false)}
          onView={(selection) => setViewing(selection)}
          onAdd={(selection) => {
            props.onAdd?.(selection);
            setOpen(false);
          }}
          onJobChanged={(job) => props.onJobChanged?.(job)}
        />
      ) : null}
      {viewing && !viewer ? (
        <div className="model3d-loading" role="status">
          {error || '正在打开三维查看器…'}
        </div>
      ) : null}
      {viewing && viewer ? (
        <viewer.Model3dViewer
          asset={viewing.asset}
          camera={(viewing.camera as Model3dCamera | null) ?? null}
          context={viewing.context}
          canSnapshot={props.canAddToCanvas}
          services={services}
          onClose={() => setViewing(null)}
          onCamera={(record) => setViewing((now) => (now ? { ...now, camera: record } : now))}
          onPreview={(image) => savePreview(image)}
          onReplaceAsset={(asset, record, context) =>
            setViewing((now) =>
              now
                ? {
                    ...now,
                    asset: { id: asset.id, name: asset.name, localPath: asset.localPath, previewPath: asset.previewPath, recipePath: asset.recipePath },
                    camera: record,
                    context,
                  }
                : now,
            )
          }
          onSnapshot={(image, record, makeGenerator, mode) => props.onSnapshot?.(viewing, image, record, makeGenerator, mode)}
        />
      ) : null}
    </RecordContext.Provider>
  );
}
