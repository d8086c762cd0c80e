// What the page's parts share: the edit history's setters and the video plan of a node.

import type { CatalogModel } from '../../components/catalog';
import type { CanvasEdge, CanvasNode } from '../nodes';
import type { useCanvasHistory } from '../useCanvasHistory';
import { videoInputPlan } from '../videoPlan';
import type { CanvasRunnerPort } from './runnerPort';

export type CanvasHistory = ReturnType<typeof useCanvasHistory>;
export type EditNodes = (fn: (ns: CanvasNode[]) => CanvasNode[]) => void;
export type EditEdges = (fn: (es: CanvasEdge[]) => CanvasEdge[]) => void;

/** The input plan of a video node over the newest graph, with its own model unless another is named. */
export function videoPlanFor(runner: CanvasRunnerPort, videoModels: CatalogModel[], nodeId: string, model?: string) {
  const node = runner.nodes.find((n) => n.id === nodeId);
  const m = videoModels.find((x) => x.id === (model ?? node?.data.model));
  return videoInputPlan(m, runner.nodes, runner.edges.filter((e) => e.target === nodeId));
}
