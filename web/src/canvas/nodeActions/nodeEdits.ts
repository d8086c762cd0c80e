// What the node actions do to the canvas, without React: data patches, frame
// roles, prompts and the reference thumbnails of a node.

import { isObject, type JsonObject } from '../../lib/values';
import { memberIdsOf } from '../editor/groups';
import { withAspect, type CanvasEdge, type CanvasNode } from '../nodes';
import type { FrameRole, PromptInfo, ReferencePreview } from './CanvasActions';

const str = (v: unknown) => (typeof v === 'string' ? v : '');

/**
 * Merges a patch into a node's data. `locked: undefined` (unlocking) also
 * unlocks a locked group holding the node; a changed aspect resizes a
 * generate or video node.
 */
export function patchNodeData(nodes: CanvasNode[], nodeId: string, patch: JsonObject): CanvasNode[] {
  const unlocking = 'locked' in patch && patch.locked === undefined;
  return nodes.map((n) => {
    if (n.id === nodeId) {
      const data = { ...n.data, ...patch };
      if (unlocking) delete data.locked;
      const next = { ...n, data };
      return typeof patch.aspect === 'string' && patch.aspect !== n.data.aspect ? withAspect(next, patch.aspect) : next;
    }
    if (unlocking && n.type === 'group' && n.data.locked === true && memberIdsOf(n).includes(nodeId)) {
      const { locked: _locked, ...data } = n.data;
      return { ...n, data };
    }
    return n;
  });
}

const ROLE_NAMES: Record<string, string> = { first: '首帧', last: '尾帧' };

/** Sets one reference edge's frame role; another edge holding a first or last role falls back to "reference". */
export function assignFrameRole(edges: CanvasEdge[], videoNodeId: string, edgeId: string, role: FrameRole): { edges: CanvasEdge[]; notice: string } {
  let displaced = false;
  const out = edges.map((e) => {
    if (e.target !== videoNodeId || e.data?.kind !== 'reference') return e;
    if (e.id === edgeId) return { ...e, data: { ...e.data, frameRole: role } };
    if (role !== 'reference' && e.data?.frameRole === role) {
      displaced = true;
      return { ...e, data: { ...e.data, frameRole: 'reference' } };
    }
    return e;
  });
  return { edges: out, notice: displaced ? `原${ROLE_NAMES[role]}已改为参考，请检查素材组合。` : '' };
}

const promptEdge = (edges: CanvasEdge[], nodeId: string) => edges.find((e) => e.target === nodeId && e.data?.kind === 'prompt');

export function promptInfo(nodes: CanvasNode[], edges: CanvasEdge[], nodeId: string): PromptInfo {
  const node = nodes.find((n) => n.id === nodeId);
  const edge = promptEdge(edges, nodeId);
  const source = edge ? nodes.find((n) => n.id === edge.source) : undefined;
  if (source?.type === 'text') return { text: str(source.data.text), viaTextNode: true, sourceNodeId: source.id };
  if (source?.type === 'helpwrite') return { text: str(source.data.prompt), viaTextNode: false, sourceNodeId: source.id, viaHelpWriteNode: true };
  if (node && (node.type === 'generate' || node.type === 'video')) return { text: str(node.data.prompt), viaTextNode: false };
  return { text: '', viaTextNode: false };
}

/** Writes into the connected text node when the prompt comes from one, else into the node's own prompt. */
export function writePrompt(nodes: CanvasNode[], edges: CanvasEdge[], nodeId: string, text: string): CanvasNode[] {
  const info = promptInfo(nodes, edges, nodeId);
  if (info.viaTextNode && info.sourceNodeId) return patchNodeData(nodes, info.sourceNodeId, { text });
  return patchNodeData(nodes, nodeId, { prompt: text });
}

export interface AddressServices {
  toAssetUrl(path: string): string;
  toMediaUrl(path: string): string;
}

const LOADABLE = /^(https?:|data:|blob:|asset:|\/asset\/)/i;

function previewFor(source: CanvasNode, edge: CanvasEdge, readOnly: boolean, addr: AddressServices): ReferencePreview | null {
  const asset = isObject(source.data.asset) ? source.data.asset : {};
  const assetName = str(asset.name);
  const at = (path: string) => (path && !LOADABLE.test(path) ? addr.toAssetUrl(path) : path);
  if (source.type === 'image' && source.data.mediaKind === 'video') {
    const path = str(asset.localPath) || str(source.data.localPath);
    if (!path) return null;
    const src = addr.toMediaUrl(path);
    const label = readOnly ? '规范输入：视频素材' : assetName || '参考视频';
    return { edgeId: edge.id, sourceNodeId: source.id, src, original: src, label, readOnly, mediaType: 'video' };
  }
  const localPath = source.type === 'generate' ? str(source.data.localPath) : str(asset.localPath) || str(source.data.localPath);
  const raw =
    source.type === 'generate'
      ? str(source.data.localPath) || str(asset.thumbnail) || str(source.data.url)
      : str(asset.thumbnail) || str(asset.localPath) || str(source.data.localPath) || str(source.data.url);
  if (!raw) return null;
  const src = at(raw);
  const label =
    source.type === 'generate'
      ? readOnly ? '规范输入：生成结果' : '已引用生成结果'
      : readOnly ? `规范输入：${assetName || '素材图片'}` : assetName || '已引用素材';
  return {
    edgeId: edge.id,
    sourceNodeId: source.id,
    src,
    localPath,
    original: localPath ? at(localPath) : src,
    fallbackSrc: at(str(source.data.url) || str(asset.thumbnail)),
    label,
    readOnly,
    mediaType: 'image',
  };
}

/** The read-only inputs behind the node's help-write prompt source, then its own references. */
export function referencePreviews(nodes: CanvasNode[], edges: CanvasEdge[], nodeId: string, addr: AddressServices): ReferencePreview[] {
  const byId = new Map(nodes.map((n) => [n.id, n]));
  const out: ReferencePreview[] = [];
  const push = (edge: CanvasEdge, readOnly: boolean) => {
    const source = byId.get(edge.source);
    if (!source || (source.type !== 'image' && source.type !== 'generate')) return;
    const entry = previewFor(source, edge, readOnly, addr);
    if (entry) out.push(entry);
  };
  const prompt = promptEdge(edges, nodeId);
  const helper = prompt ? byId.get(prompt.source) : undefined;
  if (helper?.type === 'helpwrite') {
    const context = edges.find((e) => e.target === helper.id && e.data?.kind === 'standard_context');
    if (context) for (const e of edges) if (e.target === context.source && e.data?.kind === 'image_input') push(e, true);
  }
  for (const e of edges) if (e.target === nodeId && e.data?.kind === 'reference') push(e, false);
  return out;
}
