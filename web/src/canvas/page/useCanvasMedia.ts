// Pictures and videos into the canvas: file drops, the import entry, pastes of
// media, imports into one node, and fitting image frames to their pictures.

import { useCallback, useRef, useState, type RefObject } from 'react';
import type { CatalogModel } from '../../components/catalog';
import { useDropTarget } from '../../components/useDropTarget';
import type { JsonObject } from '../../lib/values';
import type { FileDropEvent } from '../../platform/types';
import { connectNodes } from '../editor/connections';
import { patchNodeData } from '../nodeActions/nodeEdits';
import type { CanvasEdge, CanvasNode, IdSource, XY } from '../nodes';
import { acceptMediaForVideo } from '../videoPlan';
import { fitImageFrames, fitImagesNotice, pictureAddresses } from './canvasPageLogic';
import {
  applyPreparedMedia, dropPoint, IMAGE_FILTER, importedNodes, isProjectBundle, isVideoItem, MEDIA_FILTER, mediaPasteOutcome, prepareMedia, replaceNotice, supportedFiles,
} from './mediaImport';
import { videoPlanFor, type EditNodes } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';
import type { CanvasPageServices } from './pageServices';

const errorText = (e: unknown) => (e instanceof Error ? e.message : String(e));

export interface CanvasMediaInputs {
  active: boolean;
  runner: CanvasRunnerPort;
  services: CanvasPageServices;
  ids: IdSource;
  catalogModels: CatalogModel[];
  videoModels: CatalogModel[];
  snap: boolean;
  wrapper: RefObject<HTMLDivElement | null>;
  pointer: RefObject<XY>;
  toFlow(x: number, y: number): XY;
  editNodes: EditNodes;
  addNodes(made: CanvasNode[], madeEdges?: CanvasEdge[]): void;
  notify(text: string): void;
  /** Closes the menus and overlays a pasted picture would lie under. */
  closeOverlays(): void;
  onImportBundle?: (path: string) => void;
  onAddFolderMaterials?: (folderNodeId: string, paths: string[]) => Promise<void> | void;
}

export function useCanvasMedia(p: CanvasMediaInputs) {
  const { active, runner, services, ids, catalogModels, videoModels, snap, wrapper, pointer, toFlow, editNodes, addNodes, notify, closeOverlays } = p;
  const media = services.media;
  const [importingNodeId, setImportingNodeId] = useState<string | null>(null);
  const [dropHover, setDropHover] = useState(false);
  const [dropVideoNodeId, setDropVideoNodeId] = useState<string | null>(null);
  const pasting = useRef(false);

  const applyMedia = useCallback(async (nodeId: string, item: JsonObject) => {
    if (!media) return;
    if (isVideoItem(item)) editNodes((ns) => patchNodeData(ns, nodeId, { mediaKind: 'video', sizeBytes: item.sizeBytes }));
    const prepared = await prepareMedia(item, { ...media, toAssetUrl: services.toAssetUrl, toMediaUrl: services.toMediaUrl });
    editNodes((ns) => applyPreparedMedia(ns, nodeId, prepared));
  }, [media, services, editNodes]);

  const canvasCentre = useCallback((): XY => {
    const r = wrapper.current?.getBoundingClientRect();
    return r ? { x: r.left + r.width / 2, y: r.top + r.height / 2 } : { x: window.innerWidth / 2, y: window.innerHeight / 2 };
  }, [wrapper]);

  /** New image nodes for files; connected to a video node when one is the target. */
  const importCanvasFiles = useCallback(async (paths: string[], point: XY | null, targetId: string | null, source: 'drop' | 'local' = 'drop', at?: XY) => {
    if (!media) return;
    const files = supportedFiles(paths);
    const notices = files.notice ? [files.notice] : [];
    let accepted = files.accepted;
    const target = targetId ? runner.nodes.find((n) => n.id === targetId) : undefined;
    if (target?.type === 'video') {
      const plan = videoPlanFor(runner, videoModels, target.id);
      const limited = acceptMediaForVideo(videoModels.find((m) => m.id === target.data.model), { images: plan.imageRefs.length, videos: plan.videoRefs.length }, accepted);
      accepted = limited.accepted.map((i) => accepted[i]!);
      if (limited.message) notices.push(limited.message);
    }
    if (notices.length > 0) notify(notices.join('；'));
    if (accepted.length === 0) return;
    try {
      const items = await media.importCanvasMediaPaths(accepted, source);
      if (items.length === 0) {
        notify('拖入的文件不是可导入的图片。');
        return;
      }
      const screen = point ?? canvasCentre();
      const made = importedNodes(items, at ?? toFlow(screen.x, screen.y), at ? false : snap, ids).map((n) => (at ? { ...n, position: at } : n));
      const models = [...catalogModels, ...videoModels];
      const links: CanvasEdge[] = [];
      if (target?.type === 'video') {
        const pool = [...runner.nodes, ...made];
        for (const n of made) {
          const edge = connectNodes(pool, [...runner.edges, ...links], { source: n.id, target: target.id, sourceHandle: 'out', targetHandle: 'in' }, models, ids);
          if (edge) links.push(edge);
        }
      }
      addNodes(made, links);
      for (let i = 0; i < made.length; i++) await applyMedia(made[i]!.id, items[i]!);
    } catch (e) {
      notify(`导入失败：${errorText(e)}`);
    }
  }, [media, runner, videoModels, catalogModels, notify, canvasCentre, toFlow, snap, ids, addNodes, applyMedia]);

  const importIntoNode = useCallback(async (nodeId: string, paste: boolean) => {
    if (!media) return;
    setImportingNodeId(nodeId);
    try {
      let items: JsonObject[];
      if (paste) items = await media.pasteReferenceFromClipboard();
      else {
        const paths = await media.openFiles({ multiple: false, filters: [IMAGE_FILTER] });
        if (!paths || paths.length === 0) return;
        items = await media.importReferencePaths(paths, 'local');
      }
      if (items.length === 0) notify(paste ? '剪贴板里没有可粘贴的图片（可复制图片文件或截图后重试）。' : '选择的文件不是可导入的图片。');
      else await applyMedia(nodeId, items[0]!);
    } catch (e) {
      notify(`${paste ? '粘贴失败：' : '导入失败：'}${errorText(e)}`);
    } finally {
      setImportingNodeId(null);
    }
  }, [media, notify, applyMedia]);

  const pickCanvasFiles = useCallback(async (point: XY | null) => {
    if (!media) return;
    const paths = await media.openFiles({ multiple: true, filters: [MEDIA_FILTER] }).catch(() => null);
    if (paths && paths.length > 0) await importCanvasFiles(paths, point, null);
  }, [media, importCanvasFiles]);

  const addVideoMaterials = useCallback(async (videoNodeId: string) => {
    const video = runner.nodes.find((n) => n.id === videoNodeId);
    if (!media || !video) return;
    const paths = await media.openFiles({ multiple: true, filters: [MEDIA_FILTER] }).catch(() => null);
    if (!paths || paths.length === 0) return;
    setImportingNodeId(videoNodeId);
    try {
      await importCanvasFiles(paths, null, videoNodeId, 'local', { x: video.position.x - 350, y: video.position.y });
    } finally {
      setImportingNodeId(null);
    }
  }, [media, runner, importCanvasFiles]);

  const pasteMedia = useCallback(async () => {
    if (!media || pasting.current) return;
    pasting.current = true;
    try {
      const items = await media.pasteCanvasMediaFromClipboard();
      const chosen = runner.nodes.filter((n) => n.selected);
      const target = chosen.length === 1 && chosen[0]!.type === 'image' ? chosen[0] : undefined;
      const outcome = mediaPasteOutcome(items, target);
      if (outcome === 'empty') notify('剪贴板里没有可粘贴的图片或视频（可复制素材文件或截图后重试）。');
      else if (outcome === 'blocked') notify('3D 构图截图不能直接替换。请取消选择后粘贴，以新建图片节点。');
      else if (outcome === 'replace') {
        await applyMedia(target!.id, items[0]!);
        notify(replaceNotice(items));
      } else {
        const rect = wrapper.current?.getBoundingClientRect();
        const at = pointer.current;
        const inside = rect && at.x >= rect.left && at.x <= rect.right && at.y >= rect.top && at.y <= rect.bottom;
        const screen = inside ? at : canvasCentre();
        const made = importedNodes(items, toFlow(screen.x, screen.y), snap, ids);
        addNodes(made);
        closeOverlays();
        await Promise.all(made.map((n, i) => applyMedia(n.id, items[i]!)));
      }
    } catch (e) {
      notify(`粘贴失败：${errorText(e)}`);
    } finally {
      pasting.current = false;
    }
  }, [media, runner, notify, applyMedia, canvasCentre, toFlow, snap, ids, addNodes, wrapper, pointer, closeOverlays]);

  const fitImages = useCallback(async (menuIds: string[]) => {
    const sizes = new Map<string, { width: number; height: number }>();
    for (const n of runner.nodes.filter((x) => menuIds.includes(x.id) && x.type === 'image')) {
      const asset = (n.data.asset ?? {}) as JsonObject;
      if (typeof asset.width === 'number' && typeof asset.height === 'number') sizes.set(n.id, { width: asset.width, height: asset.height });
      else if (media) {
        for (const address of pictureAddresses(n)) {
          const size = await media.measure(/^(https?:|data:|blob:)/.test(address) ? address : services.toAssetUrl(address)).catch(() => undefined);
          if (size) {
            sizes.set(n.id, size);
            break;
          }
        }
      }
    }
    let skipped = 0;
    editNodes((ns) => {
      const out = fitImageFrames(ns, new Set(menuIds), sizes);
      skipped = out.skipped;
      return out.nodes;
    });
    notify(fitImagesNotice(skipped));
  }, [runner, media, services, editNodes, notify]);

  const nodeUnder = (page: XY): string | null => {
    const el = document.elementFromPoint(page.x, page.y);
    return el?.closest('.react-flow__node')?.getAttribute('data-id') ?? el?.closest('[data-composer-node-id]')?.getAttribute('data-composer-node-id') ?? null;
  };
  useDropTarget(
    media?.drops,
    (event: FileDropEvent) => {
      if (event.type === 'leave') {
        setDropHover(false);
        setDropVideoNodeId(null);
        return;
      }
      const page = dropPoint(event.position, window.devicePixelRatio, window.visualViewport);
      const under = nodeUnder(page);
      if (event.type !== 'drop') {
        setDropHover(true);
        setDropVideoNodeId(under && runner.nodes.find((n) => n.id === under)?.type === 'video' ? under : null);
        return;
      }
      setDropHover(false);
      setDropVideoNodeId(null);
      // A project bundle becomes a new project; it never lands on this canvas.
      const bundle = event.paths.find(isProjectBundle);
      if (bundle) p.onImportBundle?.(bundle);
      const paths = event.paths.filter((x) => !isProjectBundle(x));
      if (paths.length === 0) return;
      if (under && runner.nodes.find((n) => n.id === under)?.type === 'folder') {
        void p.onAddFolderMaterials?.(under, paths);
        return;
      }
      void importCanvasFiles(paths, page, under);
    },
    { active, pageHost: wrapper },
  );

  return { importingNodeId, dropHover, dropVideoNodeId, importIntoNode, pickCanvasFiles, addVideoMaterials, pasteMedia, fitImages };
}
