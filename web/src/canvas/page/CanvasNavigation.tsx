// The navigation panel at the bottom left: zoom, framing, find and the way back.

import { useStore } from '@xyflow/react';
import { CanvasHelpPanel } from './CanvasHelpPanel';

interface NavigationProps {
  zoom: number;
  hasSelection: boolean;
  returnPoint: unknown;
  onZoomIn(): void;
  onZoomOut(): void;
  onZoomReset(): void;
  onFitAll(): void;
  onLocateSelected(): void;
  onToggleFind(): void;
  onReturn(): void;
}

/** The navigation with the current zoom: only it draws again on every zoom step. */
export function LiveCanvasNavigation(p: Omit<NavigationProps, 'zoom'>) {
  const zoom = useStore((s) => s.transform[2]);
  return <CanvasNavigation {...p} zoom={zoom} />;
}

export function CanvasNavigation(p: NavigationProps) {
  const percent = Math.round(p.zoom * 100);
  const overview = percent < 50;
  return (
    <div className="canvas-navigation" aria-label="画布视图操作">
      <div role="group" aria-label="缩放控制">
        <button type="button" className="button ghost" aria-label="缩小画布" title="缩小" disabled={p.zoom <= 0.2} onClick={p.onZoomOut}>
          −
        </button>
        <button type="button" className="button ghost canvas-zoom-readout" aria-label={`当前缩放 ${percent}%，点击恢复 100%`} title={overview ? '放大到 50% 以上显示节点详情' : '恢复 100%'} onClick={p.onZoomReset}>
          {percent}%{overview ? ' 概览' : ''}
        </button>
        <button type="button" className="button ghost" aria-label="放大画布" title="放大" onClick={p.onZoomIn}>
          +
        </button>
      </div>
      <div role="group" aria-label="定位画布">
        <button type="button" className="button ghost" onClick={p.onFitAll}>
          显示全部
        </button>
        <button type="button" className="button ghost" disabled={!p.hasSelection} title={p.hasSelection ? '将选中节点移到视野中' : '先选择需要定位的节点'} onClick={p.onLocateSelected}>
          定位选中
        </button>
        <button type="button" className="button ghost" title="查找组名、内容和需要处理的节点 · Ctrl+F" onClick={p.onToggleFind}>
          查找
        </button>
        {p.returnPoint ? (
          <button type="button" className="button ghost" onClick={p.onReturn}>
            返回上一视野
          </button>
        ) : null}
      </div>
      <CanvasHelpPanel />
    </div>
  );
}
