// Bringing white models into a canvas: a captured view as an image node (with
// a generate node set up to photograph it), a saved model as a 3D node, and a
// job's new state applied to the nodes that show it.

import { type CanvasEdge, type CanvasNode, createCanvasNode, imageNodeSize, newCanvasId, normalizeNodeSize } from '../canvas/nodes';
import type { JsonObject } from '../lib/values';
import { MODEL3D_MESSAGES, type Model3dAssetRecord, type Model3dJob } from './jobs';

export interface ViewCapture {
  asset: Model3dAssetRecord;
  camera: unknown;
  image: { localPath: string; width?: number; height?: number; [key: string]: unknown };
  mode: 'white' | 'depth' | 'lineart';
  photos: string[];
  position: { x: number; y: number };
  makeGenerator: boolean;
  now: string;
}

const VIEW_PROMPT = '根据产品实拍照片，生成当前构图和视角的真实产品图。';

/** An image node that remembers its 3D composition, and optionally a generate node set up to photograph it. */
export function createModel3dViewNodes(capture: ViewCapture, ids = { next: () => newCanvasId() }): { nodes: CanvasNode[]; edges: CanvasEdge[] } {
  const { x, y } = capture.position;
  const size = imageNodeSize(capture.image.width, capture.image.height);
  const view: CanvasNode = {
    ...createCanvasNode('image', { x, y }),
    id: ids.next(),
    width: size.width,
    height: size.height,
  };
  view.data = {
    kind: 'image',
    asset: capture.image as JsonObject,
    localPath: capture.image.localPath,
    url: '',
    modelView: {
      modelId: capture.asset.id,
      modelPath: capture.asset.localPath,
      camera: structuredClone(capture.camera ?? null) as JsonObject,
      referenceMode: capture.mode,
      referencePaths: [...capture.photos],
      createdAt: capture.now,
    },
  };
  const nodes: CanvasNode[] = [view];
  const edges: CanvasEdge[] = [];
  if (capture.makeGenerator) {
    const generate = createCanvasNode('generate', { x: x + (view.width ?? 240) + 24, y }, { prompt: VIEW_PROMPT });
    generate.id = ids.next();
    nodes.push(generate);
    const link = (source: string) =>
      edges.push({ id: ids.next(), source, target: generate.id, sourceHandle: 'out', targetHandle: 'in', data: { kind: 'reference' } });
    link(view.id);
    for (const photo of capture.photos.slice(0, 6)) {
      const image = createCanvasNode('image', { x, y: y + 300 + 30 * nodes.length });
      image.id = ids.next();
      image.data = { ...image.data, asset: null, localPath: photo, url: '' };
      nodes.push(image);
      link(image.id);
    }
  }
  return { nodes, edges };
}

/** Pushes image nodes down so each starts at least 24 px below the one before. */
export function stackImageNodes(nodes: CanvasNode[]): CanvasNode[] {
  let bottom = -Infinity;
  return nodes.map((node) => {
    if (node.type !== 'image') return node;
    const top = Math.max(node.position.y, bottom === -Infinity ? node.position.y : bottom + 24);
    bottom = top + (node.height ?? 240);
    return top === node.position.y ? node : { ...node, position: { ...node.position, y: top } };
  });
}

export function createModel3dNodeFromAsset(
  asset: Model3dAssetRecord,
  position: { x: number; y: number },
  photos: string[],
  job: Model3dJob | null,
  context: Model3dAssetRecord['context'],
  camera: unknown,
): CanvasNode {
  if (job && job.status !== 'succeeded') throw new Error(MODEL3D_MESSAGES.reuseUnfinished);
  const node = createCanvasNode('model3d', position);
  node.data = {
    ...node.data,
    modelId: job?.modelId ?? context?.modelId ?? '',
    lastModelName: job?.modelName ?? context?.modelName ?? '',
    instructions: '',
    asset: structuredClone(asset) as JsonObject,
    camera: camera == null ? null : (structuredClone(camera) as JsonObject),
    jobId: job?.id ?? context?.jobId ?? null,
    requestId: job?.requestId ?? '',
    status: 'succeeded',
    errorText: '',
    referencePaths: photos.slice(0, 6),
  };
  return normalizeNodeSize(node);
}

/** A job's new state from the record dialog, applied to the open canvas. */
export function applyModel3dJobChange(nodes: CanvasNode[], job: Model3dJob): CanvasNode[] {
  if (job.status === 'succeeded') return nodes;
  const unblocks = job.status === 'failed' && job.phase === 'abandoned';
  return nodes.map((node) => {
    if (node.type !== 'model3d') return node;
    if (node.data.jobId === job.id) return normalizeNodeSize({ ...node, data: { ...node.data, status: job.status, errorText: job.errorText ?? '' } });
    const text = node.data.errorText;
    if (unblocks && !node.data.jobId && typeof text === 'string' && text.includes('HTTP 409')) {
      return normalizeNodeSize({ ...node, data: { ...node.data, status: 'idle', errorText: '' } });
    }
    return node;
  });
}
