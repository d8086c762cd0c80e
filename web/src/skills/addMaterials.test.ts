import { describe, expect, it, vi } from 'vitest';
import type { CanvasNode } from '../canvas/nodes';
import { folderMaterialAdder, type FolderCanvas } from './addMaterials';
import { newFolderData, type SkillMaterial } from './materials';

const material = (path: string): SkillMaterial => ({ id: `m-${path}`, name: path.split('/').pop()!, relativePath: '', localPath: path, kind: 'document', sizeBytes: 10, status: 'ready', note: '' });

function canvasWith(materials: SkillMaterial[], status = 'idle') {
  const folder: CanvasNode = { id: 'f', type: 'folder', position: { x: 0, y: 0 }, data: { ...newFolderData(), materials, status, errorText: '旧的错误' } as never };
  const image: CanvasNode = { id: 'i', type: 'image', position: { x: 400, y: 0 }, data: {} };
  const canvas = {
    nodes: [folder, image],
    saves: 0,
    setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]) {
      canvas.nodes = update(canvas.nodes);
    },
    async persist() {
      canvas.saves += 1;
    },
  };
  return canvas;
}
const folderData = (c: FolderCanvas) => c.nodes.find((n) => n.id === 'f')!.data as unknown as ReturnType<typeof newFolderData>;

describe('folderMaterialAdder', () => {
  it('adds after the own materials without duplicates, marks the folder ready (saved stays saved) and saves', async () => {
    for (const [status, expected] of [['idle', 'ready'], ['saved', 'saved'], ['failed', 'ready']] as const) {
      const canvas = canvasWith([material('/a.md')], status);
      const importSkillMaterials = vi.fn(async (paths: string[]) => paths.map(material));
      await folderMaterialAdder({ importSkillMaterials, canvas })('f', ['/a.md', '/b.pdf']);
      expect(importSkillMaterials).toHaveBeenCalledWith(['/a.md', '/b.pdf']);
      expect(folderData(canvas).materials.map((m) => m.localPath)).toEqual(['/a.md', '/b.pdf']);
      expect([folderData(canvas).status, folderData(canvas).errorText, canvas.saves]).toEqual([expected, '', 1]);
    }
  });

  it('refuses a 501st material: the node keeps its 500 and says why', async () => {
    const own = Array.from({ length: 500 }, (_, i) => material(`/own/${i}.txt`));
    const canvas = canvasWith(own);
    const notify = vi.fn();
    await folderMaterialAdder({ importSkillMaterials: async (paths) => paths.map(material), canvas, notify })('f', ['/new.txt']);
    expect(folderData(canvas).materials).toHaveLength(500);
    expect([folderData(canvas).status, folderData(canvas).errorText]).toEqual(['failed', '一个文件夹最多保留 500 个输入文件。']);
    expect(notify).toHaveBeenCalledWith('一个文件夹最多保留 500 个输入文件。');
    expect(canvas.saves).toBe(0);
  });

  it('shows a failed import on the node', async () => {
    const canvas = canvasWith([material('/a.md')]);
    await folderMaterialAdder({ importSkillMaterials: async () => Promise.reject(new Error('文件不存在')), canvas })('f', ['/gone.md']);
    expect([folderData(canvas).status, folderData(canvas).errorText, folderData(canvas).materials.length]).toEqual(['failed', '文件不存在', 1]);
  });

  it('does nothing for other nodes, a node removed meanwhile, or a second drop while one is imported', async () => {
    const canvas = canvasWith([]);
    let release!: (v: unknown) => void;
    const importSkillMaterials = vi.fn(() => new Promise((r) => (release = r)));
    const add = folderMaterialAdder({ importSkillMaterials, canvas });
    await add('i', ['/x.md']);
    expect(importSkillMaterials).not.toHaveBeenCalled();
    const first = add('f', ['/x.md']);
    await add('f', ['/y.md']);
    expect(importSkillMaterials).toHaveBeenCalledTimes(1);
    canvas.setNodes((ns) => ns.filter((n) => n.id !== 'f'));
    release([material('/x.md')]);
    await first;
    expect(canvas.nodes.map((n) => n.id)).toEqual(['i']);
    expect(canvas.saves).toBe(0);
  });
});
