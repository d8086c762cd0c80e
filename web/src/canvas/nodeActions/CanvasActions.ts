// The contract between the canvas page and its node components: the data the
// components read and the functions they call. The functions keep their
// identity across renders (each forwards to the newest implementation), so a
// component that only calls actions never re-renders because of them.

import type { CatalogModel } from '../../components/catalog';
import type { StandardRecord } from '../../pages/standards/records';
import type { JsonObject } from '../../lib/values';
import type { ResizeHandle } from '../editor/groups';

export interface StandardInputCount {
  connected: number;
  usable: number;
  missing: number;
}

export interface SettingsOverlay {
  nodeId: string;
  kind: 'model' | 'parameters';
}

export interface Readiness {
  ready: boolean;
  reason: string;
  targetIds: string[];
  images: number;
  credits: number;
}

export interface ReferencePreview {
  edgeId: string;
  sourceNodeId: string;
  src: string;
  original: string;
  localPath?: string;
  fallbackSrc?: string;
  label: string;
  readOnly: boolean;
  mediaType: 'image' | 'video';
}

export interface PromptInfo {
  text: string;
  viaTextNode: boolean;
  sourceNodeId?: string;
  viaHelpWriteNode?: boolean;
}

export interface ViewerSource {
  src: string;
  label: string;
  mediaType?: 'image' | 'video';
  fallbackSrc?: string;
}

export type FrameRole = 'first' | 'last' | 'reference';

/** The data members; the object is rebuilt only when one of these changes. */
export interface CanvasActionsData {
  catalogModels: CatalogModel[];
  videoCatalogModels: CatalogModel[];
  catalogState: string;
  taskStates: ReadonlyMap<string, unknown>;
  taskPollError: string;
  downloadRetries: ReadonlyMap<string, unknown>;
  standards: StandardRecord[];
  standardInputs: ReadonlyMap<string, StandardInputCount>;
  importingNodeId: string | null;
  dropVideoNodeId: string | null;
  activeComposerNodeId: string | null;
  singleSelectedNodeId: string | null;
  settings: SettingsOverlay | null;
  lowDetail: boolean;
}

export interface CanvasActionFunctions {
  splitImage(nodeId: string): void;
  askAssistant(nodeIds: string[]): void;
  retryDownload(taskId: string): void;
  /** Looks the unconfirmed submissions up again (a node in doubt). */
  queryOriginalTask(): void;
  updateNodeData(nodeId: string, patch: JsonObject): void;
  importReference(nodeId: string): void;
  pasteReference(nodeId: string): void;
  addVideoMaterials(videoNodeId: string): void;
  generate(nodeId: string): void;
  runHelpWrite(nodeId: string, rerun: boolean): void;
  getReadiness(nodeId: string): Readiness;
  openViewer(src: string, label: string, mediaType?: 'image' | 'video', sources?: ViewerSource[], restoreFocus?: HTMLElement | null): void;
  getReferencePreviews(nodeId: string): ReferencePreview[];
  getValidImageCount(videoNodeId: string): number;
  getVideoInputPlan(nodeId: string, model?: string): unknown;
  setVideoFrameRole(videoNodeId: string, edgeId: string, role: FrameRole): void;
  removeReference(nodeId: string, edgeId: string): void;
  getPromptInfo(nodeId: string): PromptInfo;
  updatePrompt(nodeId: string, text: string): void;
  linkedPromptCollapsed(nodeId: string): boolean;
  toggleLinkedPrompt(nodeId: string): void;
  reorderReferences(nodeId: string, order: string[]): void;
  getHelpWriteFeedback(nodeId: string): string;
  getGroupResizeLimits(groupId: string, corner?: ResizeHandle): { minWidth: number; minHeight: number };
  selectGenerateResult(nodeId: string, index: number): void;
  removeGenerateResult(nodeId: string, index: number): void;
  toggleGenerateResults(nodeId: string): void;
  openGenerateSettings(nodeId: string, kind: SettingsOverlay['kind']): void;
  closeComposer(): void;
  getPromptRouteDefault(referenceImages: number): number;
  inspectNode(nodeId: string): void;
  copyPrompt(nodeId: string): void;
  startEditing(): void;
  stopEditing(): void;
  locateNodes(ids: string[]): void;
  notify(text: string): void;
  /** The address of a local file for pictures. */
  toAssetUrl(path: string): string;
  /** The address of a local video file (drawable frames). */
  toMediaUrl(path: string): string;
}

export type CanvasActions = CanvasActionsData & CanvasActionFunctions;

export const ACTION_FUNCTION_NAMES = [
  'splitImage', 'askAssistant', 'retryDownload', 'queryOriginalTask', 'updateNodeData', 'importReference', 'pasteReference', 'addVideoMaterials',
  'generate', 'runHelpWrite', 'getReadiness', 'openViewer', 'getReferencePreviews', 'getValidImageCount', 'getVideoInputPlan',
  'setVideoFrameRole', 'removeReference', 'getPromptInfo', 'updatePrompt', 'linkedPromptCollapsed', 'toggleLinkedPrompt',
  'reorderReferences', 'getHelpWriteFeedback', 'getGroupResizeLimits', 'selectGenerateResult', 'removeGenerateResult',
  'toggleGenerateResults', 'openGenerateSettings', 'closeComposer', 'getPromptRouteDefault', 'inspectNode', 'copyPrompt',
  'startEditing', 'stopEditing', 'locateNodes', 'notify', 'toAssetUrl', 'toMediaUrl',
] as const satisfies readonly (keyof CanvasActionFunctions)[];

/** Functions of stable identity that call whatever `current()` returns at the time of the call. */
export function forwardingFunctions(current: () => CanvasActionFunctions): CanvasActionFunctions {
  const out = {} as Record<string, (...args: unknown[]) => unknown>;
  for (const name of ACTION_FUNCTION_NAMES) {
    out[name] = (...args: unknown[]) => (current()[name] as (...a: unknown[]) => unknown)(...args);
  }
  return out as unknown as CanvasActionFunctions;
}

/** The actions object, rebuilt only when a data member changed (by identity). */
export class CanvasActionsHolder {
  private impl: CanvasActionFunctions;
  private readonly functions: CanvasActionFunctions;
  private value: CanvasActions | null = null;

  constructor(impl: CanvasActionFunctions) {
    this.impl = impl;
    this.functions = forwardingFunctions(() => this.impl);
  }

  update(data: CanvasActionsData, impl: CanvasActionFunctions): CanvasActions {
    this.impl = impl;
    const prev = this.value;
    if (prev && (Object.keys(data) as (keyof CanvasActionsData)[]).every((k) => prev[k] === data[k])) return prev;
    this.value = { ...data, ...this.functions };
    return this.value;
  }
}
