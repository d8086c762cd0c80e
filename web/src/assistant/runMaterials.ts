// The materials of the folder nodes a request works on, read the way a skill
// run reads them: each folder must be ready to serve as an input, its files
// are read through the shell in chunks and its videos give a few frames.

import type { CanvasNode } from '../canvas/nodes';
import { isObject } from '../lib/values';
import { checkFolderAsInput, extractVideoFrames, folderMaterials, newFolderData, readRunMaterials, type FolderNodeData, type SkillMaterial } from '../skills/materials';
import type { RunMaterials } from './conversations';

export interface MaterialCommands {
  readSkillMaterials(items: SkillMaterial[], maxChars: number): Promise<unknown>;
  saveSkillMaterialFrame(png: string, name: string): Promise<unknown>;
  toAssetUrl(path: string): string;
}

export function folderRunMaterials(commands: MaterialCommands): (folders: CanvasNode[]) => Promise<RunMaterials> {
  const frames = {
    toAssetUrl: (path: string) => commands.toAssetUrl(path),
    saveFrame: async (png: string, name: string) => {
      const saved = await commands.saveSkillMaterialFrame(png, name);
      if (!isObject(saved) || typeof saved.localPath !== 'string' || !saved.localPath) throw new Error('视频参考帧保存结果无效。');
      return saved.localPath;
    },
    setTimeout: (fn: () => void, ms: number) => setTimeout(fn, ms),
    clearTimeout: (id: unknown) => clearTimeout(id as ReturnType<typeof setTimeout>),
  };
  return async (folders) => {
    const materials: SkillMaterial[] = [];
    for (const folder of folders) {
      if (folder.type === 'folder') {
        const problem = checkFolderAsInput({ ...newFolderData(), ...(folder.data as Partial<FolderNodeData>) });
        if (problem) throw new Error(problem);
      }
      materials.push(...folderMaterials(folder.data));
    }
    const read = await readRunMaterials(materials, {
      readSkillMaterials: (items, maxChars) => commands.readSkillMaterials(items, maxChars),
      extractVideoFrames: (material) => extractVideoFrames(material, frames),
    });
    return { text: read.text, notes: read.notes, images: read.referencePaths };
  };
}
