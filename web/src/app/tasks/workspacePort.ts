// What task tracking and finalisation take from the workspace document.
export type { HeldWorkspace, HistoryRecord } from '../workspace/document';
export type { WorkspacePatch as WorkspacePatchLike } from '../workspace/store';
