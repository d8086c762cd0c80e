// The tools at the top left (run all, reset, work presets, grid snap), and the
// prompt an empty canvas shows in their place.

import type { ReactNode } from 'react';
import { WORKFLOW_PRESETS, type PresetId } from './canvasPageLogic';

export interface CanvasTopToolsProps {
  hasWorkflowStep: boolean;
  runRecordExists?: boolean;
  onStartWorkflowRun?: (groupId?: string) => void;
  onResetCanvas?: () => Promise<void> | void;
  notify(text: string): void;
  presetsOpen: boolean;
  onPresetsOpen(open: boolean): void;
  onPreset(id: PresetId): void;
  snap: boolean;
  onToggleSnap(): void;
  /** The selection toolbar, which sits among the tools. */
  children?: ReactNode;
}

export function CanvasTopTools(p: CanvasTopToolsProps) {
  const { onResetCanvas } = p;
  return (
    <div className="canvas-top-tools">
      <button
        type="button"
        className="button primary canvas-run-all"
        title="按依赖继续失败与空闲分支，保留已完成和在途任务"
        disabled={!p.hasWorkflowStep}
        onClick={() => p.onStartWorkflowRun?.()}
      >
        {p.runRecordExists ? '继续未完成工作流' : '运行全部工作流'}
      </button>
      {onResetCanvas ? (
        <button type="button" className="button secondary" onClick={() => Promise.resolve(onResetCanvas()).catch(() => p.notify('重置状态保存失败，请重试'))}>
          重置节点状态
        </button>
      ) : null}
      <details className="canvas-presets" open={p.presetsOpen} onToggle={(e) => p.onPresetsOpen(e.currentTarget.open)}>
        <summary className="button secondary">工作预设</summary>
        {WORKFLOW_PRESETS.map((preset) => (
          <button key={preset.id} type="button" className="button secondary" title={preset.instruction} onClick={() => p.onPreset(preset.id)}>
            {preset.label}
          </button>
        ))}
      </details>
      <button type="button" role="switch" aria-checked={p.snap} className="button secondary canvas-snap-toggle" onClick={p.onToggleSnap}>
        网格吸附 <span>{p.snap ? '开' : '关'}</span>
      </button>
      {p.children}
    </div>
  );
}

export function CanvasEmptyPrompt({ onAdd, onPresets }: { onAdd(anchor: DOMRect): void; onPresets(): void }) {
  return (
    <div className="canvas-empty">
      <button type="button" className="button primary" onClick={(e) => onAdd(e.currentTarget.getBoundingClientRect())}>
        添加节点
      </button>
      <button type="button" className="button secondary" onClick={onPresets}>
        工作预设
      </button>
    </div>
  );
}
