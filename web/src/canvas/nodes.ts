// Canvas node and edge records: the twelve node kinds with their defaults and
// sizes, the edge kinds by source and target, and the factories.
//
//   const node = createCanvasNode('generate', { x: 0, y: 0 }, { prompt: '…', aspect: '3:4' }, ids);
//   const edge = createCanvasEdge({ source, target, sourceKind: 'text', targetKind: 'generate' }, ids);
//   const kind = edgeKindFor('image', 'generate');   // "reference", or null when they cannot connect

import { browserUuid } from '../lib/services';
import { type JsonObject } from '../lib/values';

export const NODE_KINDS = [
  'image', 'generate', 'video', 'text', 'standard', 'helpwrite', 'group', 'model3d', 'skill', 'folder', 'materials', 'delivery',
] as const;
export type NodeKind = (typeof NODE_KINDS)[number];
export const isNodeKind = (value: unknown): value is NodeKind => typeof value === 'string' && (NODE_KINDS as readonly string[]).includes(value);

export type EdgeKind = 'reference' | 'prompt' | 'image_input' | 'standard_context' | 'skill_input' | 'artifact';

export interface XY {
  x: number;
  y: number;
}

/** A node as the editor holds it (React Flow's node plus our data). */
export interface CanvasNode {
  id: string;
  type: string;
  position: XY;
  width?: number;
  height?: number;
  hidden?: boolean;
  data: JsonObject;
  selected?: boolean;
  dragging?: boolean;
  measured?: { width?: number; height?: number };
  [key: string]: unknown;
}

export interface CanvasEdge {
  id: string;
  source: string;
  target: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
  type?: string;
  data?: JsonObject;
  selected?: boolean;
  [key: string]: unknown;
}

export interface IdSource {
  /** A version-4 UUID, or throws where the platform offers none. */
  v4(): string;
  now(): number;
  random(): number;
}

export const browserIds: IdSource = {
  v4: () => browserUuid.v4(),
  now: () => Date.now(),
  random: () => Math.random(),
};

/** A new node or edge id: a UUID, else "node_" + time in base 36 + "_" + eight random base-36 characters. */
export function newCanvasId(ids: IdSource = browserIds): string {
  try {
    return ids.v4();
  } catch {
    let tail = '';
    for (let i = 0; i < 8; i++) tail += Math.floor(ids.random() * 36).toString(36);
    return `node_${ids.now().toString(36)}_${tail}`;
  }
}

// ---- sizes -----------------------------------------------------------------

export const FIXED_SIZE = { width: 320, height: 268 };
const MINIMUM: Partial<Record<NodeKind, { width: number; height: number; keepAspect?: boolean }>> = {
  image: { width: 180, height: 120, keepAspect: true },
  generate: { width: 180, height: 120, keepAspect: true },
  video: { width: 180, height: 120, keepAspect: true },
  text: { width: 240, height: 140 },
  standard: { width: 260, height: 248 },
  helpwrite: { width: 280, height: 196 },
  group: { width: 180, height: 120 },
  model3d: { width: 320, height: 420 },
};

export function model3dMinimum(data: JsonObject): { width: number; height: number } {
  const tall = data.asset || (typeof data.errorText === 'string' && data.errorText) || data.status === 'pending_confirmation';
  return { width: 320, height: tall ? 460 : 420 };
}

export function minimumSize(node: Pick<CanvasNode, 'type' | 'data'>): { width: number; height: number } {
  if (node.type === 'model3d') return model3dMinimum(node.data);
  if (node.type === 'skill' || node.type === 'folder' || node.type === 'materials' || node.type === 'delivery') return FIXED_SIZE;
  return MINIMUM[node.type as NodeKind] ?? { width: 180, height: 120 };
}

/** Width / height of an aspect text such as "3:4", "16 x 9" or "1.5/1"; anything else is 1. */
export function aspectRatio(aspect: unknown): number {
  if (typeof aspect !== 'string') return 1;
  const match = /^\s*(\d+(?:\.\d+)?)\s*[:/x×]\s*(\d+(?:\.\d+)?)\s*$/.exec(aspect);
  if (!match) return 1;
  const w = Number(match[1]);
  const h = Number(match[2]);
  return w > 0 && h > 0 && Number.isFinite(w) && Number.isFinite(h) ? w / h : 1;
}

export function generateNodeSize(aspect: unknown, currentWidth?: unknown): { width: number; height: number } {
  const ratio = aspectRatio(aspect);
  const given = typeof currentWidth === 'number' && Number.isFinite(currentWidth) && currentWidth > 0 ? currentWidth : 320;
  const width = Math.max(180, Math.ceil(120 * ratio), given);
  return { width, height: Math.round(Math.max(120, width / ratio)) };
}

export function imageNodeSize(pixelWidth?: unknown, pixelHeight?: unknown): { width: number; height: number } {
  const ok = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v) && v > 0;
  if (!ok(pixelWidth) || !ok(pixelHeight) || pixelWidth === pixelHeight) return { width: 240, height: 240 };
  const ratio = Math.min(3, Math.max(1 / 3, pixelWidth / pixelHeight));
  let width = ratio >= 4 / 3 ? 312 : 232 * ratio;
  let height = ratio >= 4 / 3 ? 312 / ratio : 232;
  const up = Math.max(1, 172 / width, 112 / height);
  width *= up;
  height *= up;
  const down = Math.min(1, 532 / Math.max(width, height));
  return { width: Math.round(width * down + 8), height: Math.round(height * down + 8) };
}

/** The size rule of one node; a changed node loses its measured size so that it is measured again. */
export function normalizeNodeSize<N extends CanvasNode>(node: N): N {
  const kind = node.type;
  if (kind === 'group') return node;
  let width = node.width;
  let height = node.height;
  if (kind === 'skill' || kind === 'folder' || kind === 'materials' || kind === 'delivery') {
    width = FIXED_SIZE.width;
    height = FIXED_SIZE.height;
  } else {
    const min = minimumSize(node);
    const keep = MINIMUM[kind as NodeKind]?.keepAspect === true;
    const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
    if (keep && finite(width) && finite(height) && width > 0 && height > 0) {
      const scale = Math.max(1, min.width / width, min.height / height);
      width = Math.round(width * scale);
      height = Math.round(height * scale);
    } else {
      if (finite(width)) width = Math.max(width, min.width);
      if (finite(height)) height = Math.max(height, min.height);
    }
  }
  if (width === node.width && height === node.height) return node;
  const { measured: _measured, ...rest } = node;
  return { ...rest, width, height } as N;
}

// ---- factories -------------------------------------------------------------

export interface NodeDefaults {
  prompt?: string;
  model?: string;
  aspect?: string;
  resolution?: string;
  count?: number;
  method?: string;
  durationSeconds?: number;
  generateAudio?: boolean;
  catalogMode?: string;
  text?: string;
}

export function folderDefaults(): JsonObject {
  return {
    kind: 'folder',
    name: '文件夹',
    materials: [],
    outputMaterials: [],
    items: [],
    targetDir: '',
    runId: '',
    directory: '',
    errorText: '',
    inputErrorText: '',
    version: 1,
    status: 'idle',
  };
}

export function createCanvasNode(kind: NodeKind, position: XY, defaults: NodeDefaults = {}, ids: IdSource = browserIds): CanvasNode {
  const id = newCanvasId(ids);
  const at = { x: position.x, y: position.y };
  const node = (type: string, size: { width: number; height: number }, data: JsonObject): CanvasNode => ({
    id,
    type,
    position: at,
    width: size.width,
    height: size.height,
    data: { kind: type, ...data },
  });
  switch (kind) {
    case 'image':
      return node('image', { width: 240, height: 240 }, { asset: null, url: '', localPath: '' });
    case 'generate': {
      const aspect = defaults.aspect ?? '';
      return node('generate', generateNodeSize(aspect), {
        prompt: defaults.prompt ?? '',
        model: defaults.model ?? '',
        aspect,
        resolution: defaults.resolution ?? '',
        negative: '',
        standardId: '',
        url: '',
        localPath: '',
        errorText: '',
        count: defaults.count ?? 1,
        asset: null,
        taskId: null,
        attemptId: newCanvasId(ids),
        status: 'idle',
      });
    }
    case 'video':
      return node('video', { width: 292, height: 220 }, {
        prompt: defaults.prompt ?? '',
        model: defaults.model ?? '',
        aspect: defaults.aspect ?? '',
        resolution: defaults.resolution ?? '',
        catalogMode: defaults.catalogMode ?? '',
        errorText: '',
        url: '',
        localPath: '',
        method: defaults.method ?? 'text',
        durationSeconds: defaults.durationSeconds ?? 5,
        generateAudio: defaults.generateAudio ?? false,
        taskId: null,
        attemptId: newCanvasId(ids),
        status: 'idle',
      });
    case 'text':
      return node('text', { width: 292, height: 150 }, { text: defaults.text ?? '' });
    case 'standard':
      return node('standard', { width: 276, height: 256 }, { standardId: '', targetLength: 500 });
    case 'helpwrite':
      return node('helpwrite', { width: 320, height: 220 }, {
        prompt: '',
        negative: '',
        errorText: '',
        inputSignature: '',
        attemptId: '',
        sourcePaths: [],
        status: 'idle',
      });
    case 'group':
      return node('group', { width: 400, height: 300 }, { name: '节点组', memberIds: [] });
    case 'model3d':
      return node('model3d', { width: 360, height: 420 }, {
        modelId: '',
        instructions: '',
        requestId: '',
        errorText: '',
        asset: null,
        camera: null,
        jobId: null,
        status: 'idle',
        referencePaths: [],
      });
    case 'skill':
      return node('skill', FIXED_SIZE, { skillId: '', brief: '', runId: '', skillVersion: 0, snapshot: null });
    case 'folder':
    case 'materials':
    case 'delivery': {
      const { kind: _kind, ...data } = folderDefaults();
      return node('folder', FIXED_SIZE, data);
    }
  }
}

const EDGE_RULES: [targets: string[], sources: string[], kind: EdgeKind][] = [
  [['skill'], ['image', 'generate', 'text', 'standard', 'folder', 'materials'], 'skill_input'],
  [['folder', 'delivery'], ['skill', 'image', 'generate', 'video', 'text'], 'artifact'],
  [['model3d'], ['image', 'generate'], 'reference'],
  [['standard'], ['image', 'generate'], 'image_input'],
  [['helpwrite'], ['standard'], 'standard_context'],
  [['generate', 'video'], ['text', 'helpwrite'], 'prompt'],
  [['video'], ['video'], 'reference'],
  [['generate', 'video'], ['image', 'generate'], 'reference'],
];

export function edgeKindFor(sourceKind: string, targetKind: string): EdgeKind | null {
  for (const [targets, sources, kind] of EDGE_RULES) if (targets.includes(targetKind) && sources.includes(sourceKind)) return kind;
  return null;
}

export const UNSUPPORTED_EDGE_MESSAGE = '不支持的画布连线';

export interface Connection {
  source: string;
  target: string;
  sourceKind?: string;
  targetKind?: string;
  sourceHandle?: string | null;
  targetHandle?: string | null;
}

export function createCanvasEdge(
  connection: Connection,
  ids: IdSource = browserIds,
  options: { id?: string; frameRole?: 'first' | 'last' | 'reference' } = {},
): CanvasEdge {
  let kind: EdgeKind | null;
  if (connection.sourceKind && connection.targetKind) {
    kind = edgeKindFor(connection.sourceKind, connection.targetKind);
    if (!kind) throw new Error(UNSUPPORTED_EDGE_MESSAGE);
  } else {
    kind = connection.sourceKind === 'text' || connection.sourceKind === 'helpwrite' ? 'prompt' : 'reference';
  }
  const data: JsonObject = { kind };
  if (options.frameRole && connection.targetKind === 'video') data.frameRole = options.frameRole;
  return {
    id: options.id ?? newCanvasId(ids),
    source: connection.source,
    target: connection.target,
    sourceHandle: connection.sourceHandle ?? 'out',
    targetHandle: connection.targetHandle ?? 'in',
    type: 'reference',
    data,
  };
}

// ---- measuring image nodes --------------------------------------------------

export interface MeasureServices {
  /** The natural size of a picture at an address, or nothing (readImageSize: 1500 ms limit). */
  measure(address: string): Promise<{ width: number; height: number } | undefined>;
  toAssetUrl(path: string): string;
}

const LOADABLE = /^(https?:|data:|blob:)/i;

function pictureAddress(node: CanvasNode, toAssetUrl: (path: string) => string): string | null {
  const asset = (node.data.asset ?? null) as JsonObject | null;
  const local = (v: unknown) => (typeof v === 'string' && v ? v : null);
  for (const candidate of [local(asset?.localPath), local(node.data.localPath), local(node.data.url), local(asset?.thumbnail)]) {
    if (candidate) return LOADABLE.test(candidate) ? candidate : toAssetUrl(candidate);
  }
  return null;
}

/**
 * Sizes every image node from its picture and stacks the image nodes so that
 * none starts above the previous one's bottom + 24 (for nodes built from
 * history records, 3D views and continuation plans).
 */
export async function measureImageNodes(nodes: CanvasNode[], services: MeasureServices): Promise<CanvasNode[]> {
  const sized = await Promise.all(
    nodes.map(async (node) => {
      if (node.type !== 'image') return node;
      const asset = (node.data.asset ?? null) as JsonObject | null;
      let size: { width: number; height: number } | undefined;
      const w = asset?.width;
      const h = asset?.height;
      if (typeof w === 'number' && typeof h === 'number' && w > 0 && h > 0) size = { width: w, height: h };
      else {
        const address = pictureAddress(node, services.toAssetUrl);
        size = address ? await services.measure(address).catch(() => undefined) : undefined;
      }
      const frame = imageNodeSize(size?.width, size?.height);
      return { ...node, width: frame.width, height: frame.height };
    }),
  );
  let previous: CanvasNode | null = null;
  return sized.map((node) => {
    if (node.type !== 'image') return node;
    let out = node;
    if (previous) {
      const line = previous.position.y + (previous.height ?? 240) + 24;
      if (node.position.y < line) out = { ...node, position: { x: node.position.x, y: line } };
    }
    previous = out;
    return out;
  });
}

/** A data update of `aspect` on a generate or video node resizes it from its current width. */
export function withAspect(node: CanvasNode, aspect: string): CanvasNode {
  if (node.type !== 'generate' && node.type !== 'video') return { ...node, data: { ...node.data, aspect } };
  const size = generateNodeSize(aspect, node.width);
  const { measured: _measured, ...rest } = node;
  return { ...rest, width: size.width, height: size.height, data: { ...node.data, aspect } } as CanvasNode;
}
