// The find panel: nodes by group name, content or state, each one click from being framed.

import { canvasNodeLabel, findCanvasNodes } from '../editor/find';
import type { CanvasNode } from '../nodes';

export interface CanvasFindPanelProps {
  nodes: CanvasNode[];
  query: string;
  onQuery(query: string): void;
  onLocate(ids: string[]): void;
  onClose(): void;
}

export function CanvasFindPanel({ nodes, query, onQuery, onLocate, onClose }: CanvasFindPanelProps) {
  const found = findCanvasNodes(nodes, query);
  return (
    <div className="canvas-search-panel" role="search" aria-label="查找画布节点" onKeyDown={(e) => e.key === 'Escape' && onClose()}>
      <div className="canvas-search-panel__head">
        <h3>查找节点</h3>
        <button type="button" className="button ghost" aria-label="关闭查找" onClick={onClose}>
          ×
        </button>
      </div>
      <input className="text-input" aria-label="组名、内容或状态" placeholder="组名、内容，或“需要处理”" value={query} autoFocus onChange={(e) => onQuery(e.target.value)} />
      <p>{found.length} 个匹配节点</p>
      {found.length === 0 ? <p>没有匹配节点，试试其他关键词。</p> : null}
      <div className="canvas-search-panel__list">
        {found.map((n) => (
          <button key={n.id} type="button" className="button ghost" onClick={() => onLocate([n.id])}>
            {canvasNodeLabel(n)} <small>{n.id.slice(-6)}</small>
          </button>
        ))}
      </div>
    </div>
  );
}
