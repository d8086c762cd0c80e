// Deleting nodes, and the notice that takes the deletion back while nothing was edited after it.

import { useCallback, useState } from 'react';
import type { CatalogModel } from '../../components/catalog';
import { removeEdgesKeepingFrames } from '../editor/connections';
import { removeFromGroups } from '../editor/groups';
import type { SettingsOverlay } from '../nodeActions/CanvasActions';
import { deletionNoticeText } from './canvasPageLogic';
import type { CanvasHistory, EditEdges, EditNodes } from './pageEdits';
import type { CanvasRunnerPort } from './runnerPort';

export interface Deletion {
  token: number;
  count: number;
  running: boolean;
}

export interface NodeDeletionInputs {
  runner: CanvasRunnerPort;
  history: CanvasHistory;
  editNodes: EditNodes;
  editEdges: EditEdges;
  videoModels: CatalogModel[];
  composerId: string | null;
  settings: SettingsOverlay | null;
  setComposerId(id: string | null): void;
  setSettings(overlay: SettingsOverlay | null): void;
}

export function useNodeDeletion(p: NodeDeletionInputs) {
  const { runner, history, editNodes, editEdges, videoModels, composerId, settings, setComposerId, setSettings } = p;
  const [deletion, setDeletion] = useState<Deletion | null>(null);
  const deleteNodes = useCallback((targetIds: ReadonlySet<string>) => {
    const current = runner.nodes;
    const removed = current.filter((n) => targetIds.has(n.id));
    if (removed.length === 0) return;
    const running = removed.some((n) => ['queued', 'running', 'pending_confirmation'].includes(String(n.data.status)));
    editNodes((ns) => {
      let out = ns.filter((n) => !targetIds.has(n.id));
      for (const id of targetIds) out = removeFromGroups(out, id);
      return out;
    });
    editEdges((es) => removeEdgesKeepingFrames(current, es, es.filter((e) => targetIds.has(e.source) || targetIds.has(e.target)).map((e) => e.id), videoModels));
    if (composerId && targetIds.has(composerId)) setComposerId(null);
    if (settings && targetIds.has(settings.nodeId)) setSettings(null);
    const token = history.readToken();
    if (token !== null) setDeletion({ token, count: removed.length, running });
    // the setters are React's own and never change
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [runner, editNodes, editEdges, videoModels, composerId, settings, history]);
  return { deletion, setDeletion, deleteNodes };
}

export function CanvasDeletionNotice({ deletion, history, onClose }: { deletion: Deletion; history: CanvasHistory; onClose(): void }) {
  const stale = history.latestToken !== deletion.token;
  return (
    <div className="canvas-delete-recovery" role="status">
      <span>{deletionNoticeText(deletion.count, deletion.running)}</span>
      <button
        type="button"
        className="button secondary"
        disabled={stale}
        title={stale ? '已有后续编辑，请按 Ctrl+Z 依次撤销' : '恢复刚才移除的节点和连线'}
        onClick={() => {
          if (history.undoToken(deletion.token)) onClose();
        }}
      >
        撤销
      </button>
      <button type="button" className="button ghost" aria-label="关闭删除提示" onClick={onClose}>
        ×
      </button>
    </div>
  );
}
