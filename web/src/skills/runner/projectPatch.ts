// A change of one node of a project that may not be the open one: the
// project is loaded when it is not, and the change lands only on a node that
// still looks as expected, so a late result never overwrites a folder that
// was redirected meanwhile.

import { canonicalJson } from '../../lib/values';
import type { CanvasNode } from '../../canvas/nodes';

export interface PatchableProject {
  readonly nodes: CanvasNode[];
  setNodes(update: (nodes: CanvasNode[]) => CanvasNode[]): void;
  persist(): Promise<void>;
}

export type ProjectLoader = (projectId: string) => Promise<PatchableProject>;

const matches = (data: Record<string, unknown>, expected: Record<string, unknown>) =>
  Object.entries(expected).every(([key, value]) => canonicalJson(data[key]) === canonicalJson(value));

/** True when the node matched and the project was saved with the patch. */
export async function patchProjectNode(load: ProjectLoader, projectId: string, nodeId: string, expected: Record<string, unknown>, patch: Record<string, unknown>): Promise<boolean> {
  const project = await load(projectId);
  const node = project.nodes.find((n) => n.id === nodeId);
  if (!node || !matches(node.data, expected)) return false;
  project.setNodes((nodes) => nodes.map((n) => (n.id === nodeId && matches(n.data, expected) ? { ...n, data: { ...n.data, ...patch } } : n)));
  await project.persist();
  return true;
}
