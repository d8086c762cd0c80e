// The toolbar over a selection of more than one node: batch runs with their
// readiness and cost, the nodes that will be skipped, compare, and grouping.

import { useMemo } from 'react';
import type { CatalogModel } from '../../components/catalog';
import { formatCredits } from '../../components/format';
import type { StandardRecord } from '../../pages/standards/records';
import { canvasNodeLabel } from '../editor/find';
import { batchReadiness } from '../generation/rules';
import type { CanvasEdge, CanvasNode } from '../nodes';
import { comparableResults } from './canvasPageLogic';
import { SelectionReviewGroup } from './SelectionReviewGroup';

export interface CanvasSelectionToolbarProps {
  selected: CanvasNode[];
  nodes: CanvasNode[];
  edges: CanvasEdge[];
  catalogModels: CatalogModel[];
  standards: StandardRecord[];
  catalogReady: boolean;
  /** The node of an id as the runner holds it now. */
  nodeById(id: string): CanvasNode | undefined;
  runBatch(kind: 'generate' | 'helpwrite', ids: string[]): void;
  onLocate(ids: string[]): void;
  onCompare(list: CanvasNode[]): void;
  onGroup(ids: string[]): void;
}

export function CanvasSelectionToolbar(p: CanvasSelectionToolbarProps) {
  const { selected, nodes, edges, catalogModels, standards, catalogReady } = p;
  const toolbar = useMemo(() => {
    if (selected.length < 2) return null;
    const hw = batchReadiness(nodes, edges, 'helpwrite', catalogModels, standards, catalogReady);
    const gen = batchReadiness(nodes, edges, 'generate', catalogModels, standards, catalogReady);
    const count = (type: string) => selected.filter((n) => n.type === type).length;
    return { hw, gen, helpwrites: count('helpwrite'), generates: count('generate'), groupable: selected.filter((n) => n.type !== 'group').length >= 2, comparable: comparableResults(selected) };
  }, [selected, nodes, edges, catalogModels, standards, catalogReady]);
  if (!toolbar) return null;
  return (
    <div className="canvas-selection-toolbar" role="toolbar" aria-label="所选节点操作">
      <span>已选 {selected.length} 个节点</span>
      <div role="group" aria-label="运行所选节点">
        {toolbar.helpwrites > 0 ? (
          <button
            type="button"
            className={`button ${toolbar.generates > 0 ? 'secondary' : 'primary'}`}
            disabled={toolbar.hw.runnableIds.length === 0}
            title={`可运行 ${toolbar.hw.runnableIds.length} / 所选 ${toolbar.helpwrites} 个帮写节点，${toolbar.hw.skipped.length} 个将跳过`}
            onClick={() => p.runBatch('helpwrite', selected.map((n) => n.id))}
          >
            运行帮写 {toolbar.hw.runnableIds.length}/{toolbar.helpwrites}
          </button>
        ) : null}
        {toolbar.generates > 0 ? (
          <>
            <button
              type="button"
              className="button primary"
              title={`可运行 ${toolbar.gen.runnableIds.length} / 所选 ${toolbar.generates} 个生图节点，${toolbar.gen.skipped.length} 个将跳过`}
              onClick={() => p.runBatch('generate', selected.map((n) => n.id))}
            >
              运行生图 {toolbar.gen.runnableIds.length}/{toolbar.generates}
            </button>
            <span title={`${toolbar.gen.totalCredits} 图币`}>
              {toolbar.gen.totalImages} 张 · 约 {formatCredits(toolbar.gen.totalCredits)} 图币
            </span>
          </>
        ) : null}
      </div>
      <SelectionReviewGroup
        skipped={[...toolbar.hw.skipped, ...toolbar.gen.skipped].map((x) => ({ ...x, label: canvasNodeLabel(p.nodeById(x.id)!) }))}
        comparable={toolbar.comparable.length}
        onLocate={p.onLocate}
        onCompare={() => p.onCompare(toolbar.comparable)}
      />
      <div role="group" aria-label="组织节点">
        <button type="button" className="button secondary" disabled={!toolbar.groupable} onClick={() => p.onGroup(selected.map((n) => n.id))}>
          创建节点组
        </button>
      </div>
    </div>
  );
}
