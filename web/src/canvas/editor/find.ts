// Finding and naming nodes, and the snap grid.

import type { CanvasNode, XY } from '../nodes';
import { memberIdsOf } from './groups';

export const SNAP_GRID = 22;

const KIND_NAMES: Record<string, string> = {
  folder: '文件夹',
  materials: '文件夹',
  delivery: '文件夹',
  skill: '调用技能',
  image: '素材图片',
  generate: '生成图片',
  video: '生成视频',
  text: '文本',
  standard: '规范',
  helpwrite: '帮写',
  group: '节点组',
  model3d: '3D白模',
};

const str = (v: unknown) => (typeof v === 'string' ? v : '');

export function canvasNodeLabel(node: CanvasNode): string {
  const name = KIND_NAMES[node.type] ?? node.type;
  const asset = node.data.asset as { name?: unknown } | null | undefined;
  const detail = [node.type === 'group' ? str(node.data.name) : '', str(node.data.text), str(node.data.prompt), node.type === 'image' ? str(asset?.name) : '']
    .map((s) => s.trim())
    .find((s) => s.length > 0);
  return detail ? `${name} · ${[...detail].slice(0, 48).join('')}` : name;
}

const NEEDS_ATTENTION = new Set(['failed', 'unknown', 'pending_confirmation']);

export function findCanvasNodes(nodes: CanvasNode[], query: string): CanvasNode[] {
  const q = query.trim().toLowerCase();
  if (!q) return nodes;
  const groups = nodes.filter((n) => n.type === 'group');
  return nodes.filter((n) => {
    const status = str(n.data.status);
    const parts = [
      canvasNodeLabel(n),
      ...groups.filter((g) => memberIdsOf(g).includes(n.id)).map(canvasNodeLabel),
      `${status} ${str(n.data.errorText)}`,
      NEEDS_ATTENTION.has(status) ? '需要处理 失败 待确认' : '',
      str(n.data.prompt),
      str(n.data.text),
    ];
    return parts.join(' ').toLowerCase().includes(q);
  });
}

export function snapToGrid(position: XY, on: boolean, grid = SNAP_GRID): XY {
  if (!on) return position;
  const size = Number.isFinite(grid) && grid > 0 ? grid : SNAP_GRID;
  return { x: Math.round(position.x / size) * size, y: Math.round(position.y / size) * size };
}
