// Files or folders given to a folder node as its input materials (dropped on
// it, or chosen for it): copied into the materials store by the shell, added
// after the node's own under the 500 limit, and the canvas saved. One addition
// per node at a time; a failure shows on the node.
//
//   const add = folderMaterialAdder({ importSkillMaterials, canvas: runner });
//   await add(folderNodeId, paths);

import type { CanvasNode } from '../canvas/nodes';
import { isObject, type JsonObject } from '../lib/values';
import { messageOf } from '../platform/errors';
import { withAddedMaterials, type FolderNodeData, type SkillMaterial } from './materials';

export interface FolderCanvas {
  readonly nodes: CanvasNode[];
  setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]): void;
  persist(): Promise<void>;
  readonly disposed?: boolean;
}

export interface FolderMaterialServices {
  /** `import_skill_materials`. */
  importSkillMaterials(paths: string[]): Promise<unknown>;
  canvas: FolderCanvas;
  /** A failure is also told outside the node. */
  notify?(text: string): void;
}

const folderOf = (canvas: FolderCanvas, nodeId: string) => canvas.nodes.find((n) => n.id === nodeId && n.type === 'folder');

function patchFolder(canvas: FolderCanvas, nodeId: string, change: (data: FolderNodeData) => FolderNodeData): void {
  canvas.setNodes((nodes) =>
    nodes.map((n) => {
      if (n.id !== nodeId || n.type !== 'folder') return n;
      const data = n.data as unknown as FolderNodeData;
      const current = { ...data, materials: Array.isArray(data.materials) ? data.materials : [] };
      return { ...n, data: change(current) as unknown as JsonObject };
    }),
  );
}

const readMaterials = (reply: unknown): SkillMaterial[] =>
  (Array.isArray(reply) ? reply : []).filter((m): m is SkillMaterial => isObject(m) && typeof m.id === 'string');

export function folderMaterialAdder(services: FolderMaterialServices): (nodeId: string, paths: readonly string[]) => Promise<void> {
  const running = new Set<string>();
  const { canvas } = services;
  return async (nodeId, paths) => {
    if (paths.length === 0 || running.has(nodeId) || !folderOf(canvas, nodeId)) return;
    running.add(nodeId);
    try {
      patchFolder(canvas, nodeId, (d) => ({ ...d, errorText: '' }));
      const added = readMaterials(await services.importSkillMaterials([...paths]));
      if (canvas.disposed || !folderOf(canvas, nodeId)) return;
      const folder = folderOf(canvas, nodeId)!.data as unknown as FolderNodeData;
      const next = withAddedMaterials({ ...folder, materials: Array.isArray(folder.materials) ? folder.materials : [] }, added);
      patchFolder(canvas, nodeId, () => next);
      await canvas.persist();
    } catch (error) {
      if (!canvas.disposed && folderOf(canvas, nodeId)) patchFolder(canvas, nodeId, (d) => ({ ...d, status: 'failed', errorText: messageOf(error) }));
      services.notify?.(messageOf(error));
    } finally {
      running.delete(nodeId);
    }
  };
}
