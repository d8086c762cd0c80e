// The materials of the folder nodes a request works on, read the way a skill
// run reads them: each folder must be ready to serve as an input, its files
// are read through the shell in chunks and its videos give a few frames.

import type { CanvasNode } from '../canvas/nodes';
import { checkFolderAsInput, folderMaterials, materialReaders, newFolderData, readRunMaterials, type FolderNodeData, type MaterialCommands, type SkillMaterial } from '../skills/materials';
import type { RunMaterials } from './conversations';

export function folderRunMaterials(commands: MaterialCommands & { toAssetUrl(path: string): string }): (folders: CanvasNode[]) => Promise<RunMaterials> {
  const readers = materialReaders(commands, (path) => commands.toAssetUrl(path));
  return async (folders) => {
    const materials: SkillMaterial[] = [];
    for (const folder of folders) {
      if (folder.type === 'folder') {
        const problem = checkFolderAsInput({ ...newFolderData(), ...(folder.data as Partial<FolderNodeData>) });
        if (problem) throw new Error(problem);
      }
      materials.push(...folderMaterials(folder.data));
    }
    const read = await readRunMaterials(materials, readers);
    return { text: read.text, notes: read.notes, images: read.referencePaths };
  };
}
