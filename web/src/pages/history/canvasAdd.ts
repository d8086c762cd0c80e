// History images onto the open project's canvas: local files imported 12 at
// a time as references, one image node each, placed in a row at the view's
// top left and saved with the project at once.
//
//   const assets = await importLocalImagesInChunks(paths, (chunk) => client.importReferencePaths(chunk, 'local'));
//   const n = await addRecordsToCanvas(records, port, recover);   // throws CanvasAddRefusal or the failure

import type { HistoryRecord } from '../../app/workspace/document';
import type { Viewport } from '../../canvas/document';
import { browserIds, createCanvasNode, imageNodeSize, type CanvasEdge, type CanvasNode, type IdSource } from '../../canvas/nodes';
import { isObject, type JsonObject } from '../../lib/values';
import { MAX_SELECTED } from './cards';
import { localResultFiles, recordMediaType } from './records';

export const IMPORT_CHUNK = 12;
export const MAX_CANVAS_IMAGES = 160;
export const TOO_MANY_IMAGES = '一次最多加入 160 张图片，请分批选择。';
export const SHORT_IMPORT = '部分本地图片不可用，请检查文件是否已移动或删除后重试。';
export const NO_OPEN_CANVAS = '请先打开目标项目并等待当前操作结束。';
export const CANVAS_SWITCHED = '当前画布已切换，请在目标画布重新添加。';

/** A refusal before anything was changed; shown as it stands. */
export class CanvasAddRefusal extends Error {}
/** An import chunk that came back short or without local files. */
export class ShortImportError extends Error {}

/** The open project's canvas as history and continuation add to it. */
export interface CanvasPort {
  current(): { id: string; name: string; viewport: Viewport } | null;
  /** A project operation (open, create, save) is under way. */
  operationRunning(): boolean;
  importImages(paths: string[]): Promise<unknown>;
  /**
   * Adds the nodes and edges to that project's canvas (the others deselected,
   * the new ones selected) and saves it at once; when the save fails the
   * additions are taken away again and the failure is thrown.
   */
  addAndSave(projectId: string, nodes: CanvasNode[], edges: CanvasEdge[]): Promise<void>;
}

/** The canvas port over the open project: what the page and the root both hand to the history actions. */
export function openProjectCanvas(
  project: Pick<CanvasPort, 'current' | 'operationRunning' | 'addAndSave'>,
  importReferencePaths: (paths: string[], source: string) => Promise<unknown>,
): CanvasPort {
  return {
    current: () => project.current(),
    operationRunning: () => project.operationRunning(),
    importImages: (paths) => importReferencePaths(paths, 'local'),
    addAndSave: (id, nodes, edges) => project.addAndSave(id, nodes, edges),
  };
}

/** Imports local image files 12 at a time, one chunk after the other; the assets keep the paths' order. */
export async function importLocalImagesInChunks(paths: readonly string[], importer: (paths: string[]) => Promise<unknown>): Promise<JsonObject[]> {
  if (paths.length > MAX_CANVAS_IMAGES) throw new CanvasAddRefusal(TOO_MANY_IMAGES);
  const assets: JsonObject[] = [];
  for (let start = 0; start < paths.length; start += IMPORT_CHUNK) {
    const chunk = paths.slice(start, start + IMPORT_CHUNK);
    const reply = await importer(chunk);
    const items = Array.isArray(reply) ? reply : [];
    if (items.length !== chunk.length || items.some((a) => !isObject(a) || typeof a.localPath !== 'string' || !a.localPath)) {
      throw new ShortImportError(SHORT_IMPORT);
    }
    assets.push(...(items as JsonObject[]));
  }
  return assets;
}

/** One image node per asset, in a row from the view's top left, each 24 px right of the one before. */
export function imageRow(assets: readonly JsonObject[], viewport: Viewport, ids: IdSource = browserIds): CanvasNode[] {
  let x = (320 - viewport.x) / viewport.zoom;
  const y = (220 - viewport.y) / viewport.zoom;
  return assets.map((asset) => {
    const node = createCanvasNode('image', { x, y }, {}, ids);
    const size = imageNodeSize(asset.width, asset.height);
    x += size.width + 24;
    return { ...node, ...size, selected: true, data: { ...node.data, asset, url: '', localPath: asset.localPath } };
  });
}

/**
 * Adds the local images of history records to the open canvas; resolves to
 * the number of images added. `recover` follows moved result files first.
 */
export async function addRecordsToCanvas(
  records: readonly HistoryRecord[],
  port: CanvasPort,
  recover: (record: HistoryRecord) => Promise<HistoryRecord>,
  ids: IdSource = browserIds,
): Promise<{ added: number; projectName: string }> {
  const project = port.current();
  if (!project || port.operationRunning()) throw new CanvasAddRefusal(NO_OPEN_CANVAS);
  if (records.length > MAX_SELECTED || records.some((r) => recordMediaType(r) === 'video')) {
    throw new CanvasAddRefusal('一次最多加入 20 条图片记录，视频请使用方案继续。');
  }
  const paths = new Set<string>();
  for (const stored of records) for (const p of localResultFiles(await recover(stored))) paths.add(p);
  if (paths.size === 0) throw new CanvasAddRefusal('这些记录没有可加入画布的本地图片。');
  if (paths.size > MAX_CANVAS_IMAGES) throw new CanvasAddRefusal(TOO_MANY_IMAGES);
  const assets = await importLocalImagesInChunks([...paths], (chunk) => port.importImages(chunk));
  const now = port.current();
  if (!now || now.id !== project.id) throw new CanvasAddRefusal(CANVAS_SWITCHED);
  await port.addAndSave(project.id, imageRow(assets, now.viewport, ids), []);
  return { added: assets.length, projectName: now.name };
}
