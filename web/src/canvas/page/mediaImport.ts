// Media into the canvas without React: which files are taken, where dropped
// files land, what a clipboard paste does, how a medium fills an image node,
// and where the tiles of a split go.

import { isObject, type JsonObject } from '../../lib/values';
import { fitGroupsToMembers } from '../document';
import { createGroupFromSelection, lockedNodeIds } from '../editor/groups';
import { snapToGrid } from '../editor/find';
import { createCanvasNode, imageNodeSize, type CanvasNode, type IdSource, type XY } from '../nodes';
import { TOO_LARGE_MESSAGE, VIDEO_REFERENCE_BYTES } from '../videoPlan';
import type { VideoProbe } from '../videoProbe';

export const SUPPORTED = /\.(png|jpe?g|webp|mp4|mov)$/i;
export const IMAGE_FILTER = { name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp'] };
export const MEDIA_FILTER = { name: '图片或视频', extensions: ['png', 'jpg', 'jpeg', 'webp', 'mp4', 'mov'] };

const str = (v: unknown) => (typeof v === 'string' ? v : '');
const VIDEO_NAME = /\.(mp4|mov)$/i;

export function isVideoItem(item: JsonObject): boolean {
  if (item.mediaKind === 'video') return true;
  if (item.mediaKind) return false;
  return VIDEO_NAME.test(str(item.localPath) || str(item.name));
}

/** The files the canvas takes, and the notice for the others. */
export function supportedFiles(paths: readonly string[]): { accepted: string[]; notice: string } {
  const accepted = paths.filter((p) => SUPPORTED.test(p));
  const refused = paths.length - accepted.length;
  return { accepted, notice: refused > 0 ? `不支持 ${refused} 个文件，仅支持 PNG、JPEG、WebP、MP4、MOV。` : '' };
}

export const isProjectBundle = (path: string) => /\.lumidra-project[/\\]?$/i.test(path);

/** A drop position in physical pixels as a page point. */
export function dropPoint(position: XY, devicePixelRatio: number, viewport: { scale: number; offsetLeft: number; offsetTop: number } | null): XY {
  const ratio = devicePixelRatio > 0 ? devicePixelRatio : 1;
  const scale = viewport?.scale || 1;
  return { x: position.x / ratio / scale + (viewport?.offsetLeft ?? 0), y: position.y / ratio / scale + (viewport?.offsetTop ?? 0) };
}

export type PasteOutcome = 'empty' | 'blocked' | 'replace' | 'create';

export function mediaPasteOutcome(items: readonly JsonObject[], target: CanvasNode | undefined): PasteOutcome {
  if (items.length === 0) return 'empty';
  if (!target) return 'create';
  const blocked = !isVideoItem(items[0]!) && target.data.mediaKind !== 'video' && isObject(target.data.modelView);
  return blocked ? 'blocked' : 'replace';
}

export function replaceNotice(items: readonly JsonObject[]): string {
  if (items.length > 1) return `剪贴板有 ${items.length} 项，已用第 1 项替换`;
  return `已替换为剪贴板${isVideoItem(items[0]!) ? '视频' : '图片'}，连线保持不变 · Ctrl+Z 可撤销`;
}

export interface MediaServices {
  probeVideo(address: string): Promise<VideoProbe>;
  /** The natural size of a picture, or nothing after 1,500 ms. */
  measure(address: string): Promise<{ width: number; height: number } | undefined>;
  toAssetUrl(path: string): string;
  toMediaUrl(path: string): string;
}

/** Probes a video (unless too large) or measures a picture whose size is unknown. */
export async function prepareMedia(item: JsonObject, services: MediaServices): Promise<JsonObject> {
  if (isVideoItem(item)) {
    if (typeof item.sizeBytes === 'number' && item.sizeBytes > VIDEO_REFERENCE_BYTES) return { ...item, mediaKind: 'video', mediaError: TOO_LARGE_MESSAGE };
    try {
      const probe = await services.probeVideo(services.toMediaUrl(str(item.localPath)));
      return { ...item, ...probe, mediaKind: 'video' };
    } catch (error) {
      return { ...item, mediaKind: 'video', mediaError: error instanceof Error ? error.message : String(error) };
    }
  }
  if (typeof item.width === 'number' && typeof item.height === 'number') return item;
  const address = str(item.localPath) ? services.toAssetUrl(str(item.localPath)) : str(item.thumbnail);
  const size = address ? await services.measure(address).catch(() => undefined) : undefined;
  return size ? { ...item, width: size.width, height: size.height } : item;
}

/** Fills an image node with a prepared medium; a locked node keeps its frame. */
export function applyPreparedMedia(nodes: CanvasNode[], nodeId: string, item: JsonObject): CanvasNode[] {
  const locked = lockedNodeIds(nodes);
  const out = nodes.map((n) => {
    if (n.id !== nodeId) return n;
    const video = isVideoItem(item);
    const data: JsonObject = { ...n.data, asset: item, localPath: str(item.localPath), url: '', mediaKind: video ? 'video' : 'image' };
    for (const key of ['durationSeconds', 'sizeBytes', 'mediaError'] as const) {
      if (item[key] !== undefined) data[key] = item[key];
      else delete data[key];
    }
    const defaultFrame = n.width === undefined || (n.width === 240 && n.height === 240);
    if (locked.has(n.id) || !defaultFrame) return { ...n, data };
    const frame = imageNodeSize(item.width, item.height);
    const { measured: _m, ...rest } = n;
    return { ...rest, data, width: frame.width, height: frame.height } as CanvasNode;
  });
  return fitGroupsToMembers(out);
}

/** New image nodes for imported items, side by side from the start point (each after the previous width + 24). */
export function importedNodes(items: readonly JsonObject[], start: XY, snap: boolean, ids?: IdSource): CanvasNode[] {
  let offset = 0;
  return items.map((item) => {
    const frame = imageNodeSize(item.width, item.height);
    const node = createCanvasNode('image', snapToGrid({ x: start.x + offset, y: start.y }, snap), {}, ids);
    offset += frame.width + 24;
    return {
      ...node,
      width: frame.width,
      height: frame.height,
      data: { ...node.data, asset: item, mediaKind: isVideoItem(item) ? 'video' : 'image', ...(item.sizeBytes !== undefined ? { sizeBytes: item.sizeBytes } : {}) },
    };
  });
}

// ---- grid split -------------------------------------------------------------------

/** A typed row or column count: 1..8, anything that is not a number is 1. */
export function gridCount(value: unknown): number {
  const n = Math.floor(Number(value));
  return Number.isFinite(n) ? Math.min(8, Math.max(1, n)) : 1;
}

/** The split's source: an image node's picture (never a video) or a generate node's result. */
export function splitSource(node: CanvasNode | undefined): string {
  if (!node) return '';
  if (node.type === 'image') return node.data.mediaKind === 'video' ? '' : str(node.data.localPath) || str((node.data.asset as JsonObject | null)?.localPath);
  return node.type === 'generate' ? str(node.data.localPath) : '';
}

/** The tiles as image nodes right of the source, in their rows and columns, with a group around them. */
export function splitTileNodes(source: CanvasNode, tiles: readonly JsonObject[], rows: number, columns: number, ids?: IdSource): CanvasNode[] {
  const frames = tiles.map((t) => imageNodeSize(t.width, t.height));
  const cellW = Math.max(...frames.map((f) => f.width)) + 24;
  const cellH = Math.max(...frames.map((f) => f.height)) + 24;
  const left = source.position.x + (source.width ?? 240) + 100;
  const made = tiles.map((tile, i) => {
    const node = createCanvasNode('image', { x: left + Number(tile.column ?? 0) * cellW, y: source.position.y + Number(tile.row ?? 0) * cellH }, {}, ids);
    return { ...node, ...frames[i]!, selected: true, data: { kind: 'image', asset: tile, localPath: str(tile.localPath), url: '' } };
  });
  const group = createGroupFromSelection(made, made.map((n) => n.id), `${rows} × ${columns} 切图`, ids);
  return group ? [{ ...group, selected: true }, ...made] : made;
}
