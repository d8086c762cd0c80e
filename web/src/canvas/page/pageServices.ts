// What the canvas page is given by its host: the runner, the task states, the
// entry points it calls, and the services (previews, addresses, clipboard, media).

import type { ReactNode } from 'react';
import type { CatalogModel, CloudCapabilities } from '../../components/catalog';
import type { DropRouter } from '../../components/dropRouter';
import type { Preferences } from '../../lib/services';
import type { JsonObject } from '../../lib/values';
import type { StandardRecord } from '../../pages/standards/records';
import type { Preview } from '../generation/previewLoader';
import type { IdSource } from '../nodes';
import type { RunBatch } from '../runs/batches';
import type { VideoProbe } from '../videoProbe';
import type { WorkflowStepView } from './canvasPageLogic';
import type { SplitPort } from './ImageGridSplitDialog';
import type { CanvasRunnerPort } from './runnerPort';

/** The shell's media commands and the window's file drops, as the page uses them. */
export interface CanvasMediaPort extends SplitPort {
  importCanvasMediaPaths(paths: string[], source: 'drop' | 'local'): Promise<JsonObject[]>;
  pasteCanvasMediaFromClipboard(): Promise<JsonObject[]>;
  importReferencePaths(paths: string[], source: 'local'): Promise<JsonObject[]>;
  pasteReferenceFromClipboard(): Promise<JsonObject[]>;
  openFiles(options: { multiple: boolean; filters: { name: string; extensions: string[] }[] }): Promise<string[] | null>;
  probeVideo(address: string): Promise<VideoProbe>;
  measure(address: string): Promise<{ width: number; height: number } | undefined>;
  drops?: DropRouter;
}

export interface CanvasPageServices {
  preferences: Preferences;
  /** `get_image_preview`; without it pictures load their local file. */
  getImagePreview?(args: { path: string; size: number; priority: boolean }): Promise<Preview>;
  toAssetUrl(path: string): string;
  toMediaUrl(path: string): string;
  writeClipboardText(text: string): Promise<void>;
  ids?: IdSource;
  media?: CanvasMediaPort;
  /** A version-4 UUID for the clipboard marker. */
  uuid?: () => string;
}

export interface CanvasPageProps {
  runner: CanvasRunnerPort;
  services: CanvasPageServices;
  active?: boolean;
  catalogModels?: CatalogModel[];
  videoCatalogModels?: CatalogModel[];
  catalogState?: string;
  cloudCapabilities?: CloudCapabilities | null;
  standards?: StandardRecord[];
  taskStates?: ReadonlyMap<string, unknown>;
  taskPollError?: string;
  downloadRetries?: ReadonlyMap<string, unknown>;
  onRetryDownload?: (taskId: string) => void;
  onQueryOriginalTask?: () => void;
  onGenerate?: (nodeId: string) => void;
  onRunHelpWrite?: (ids: string[], rerun: boolean) => void;
  onRunGenerateBatch?: (ids: string[]) => void;
  onStartWorkflowRun?: (groupId?: string) => void;
  onResetCanvas?: () => Promise<void> | void;
  onAskAssistant?: (nodeIds?: string[]) => void;
  onOpenViewer?: (sources: { src: string; label: string; mediaType?: 'image' | 'video'; fallbackSrc?: string; prompt?: string }[], compare?: boolean) => void;
  /** Files dropped on a folder node become its materials. */
  onAddFolderMaterials?: (folderNodeId: string, paths: string[]) => Promise<void> | void;
  /** A dropped ".lumidra-project" folder, imported as a new project. */
  onImportBundle?: (path: string) => void;
  /** Nodes to bring into view (from the history, the assistant); handled once per token. */
  focusRequest?: { token: number | string; nodeIds: string[] } | null;
  onFocusHandled?: (token: number | string) => void;
  runRecordExists?: boolean;
  /** Run batches of this project, shown as panels at the bottom right. */
  runBatches?: readonly RunBatch[];
  onDismissBatch?: (id: string) => void;
  /** Node id to its step in the current workflow run, and the group of an unfinished run. */
  workflowSteps?: ReadonlyMap<string, WorkflowStepView>;
  runningGroupId?: string | null;
  /** The workflow summary, first in the stack at the bottom right, given the page's locate. */
  runPanels?: (locate: (ids: string[]) => void) => ReactNode;
}
