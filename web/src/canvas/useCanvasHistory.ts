// React binding of CanvasEditHistory: one history per mounted canvas, reading
// the live lists (or the given refs) and writing through the given setters.
//
//   const history = useCanvasHistory(nodes, edges, setNodes, setEdges, { archive, nodesRef, edgesRef });
//   <ReactFlow onNodesChange={(c) => history.onNodesChange((ns) => applyNodeChanges(c, ns))} ... />

import { useEffect, useMemo, useReducer, useRef } from 'react';
import { CanvasEditHistory } from './editHistory';
import type { CanvasEdge, CanvasNode } from './nodes';

export interface CanvasHistoryOptions {
  archive?: Map<string, CanvasNode>;
  nodesRef?: { current: CanvasNode[] };
  edgesRef?: { current: CanvasEdge[] };
}

export function useCanvasHistory(
  nodes: CanvasNode[],
  edges: CanvasEdge[],
  setNodes: (nodes: CanvasNode[]) => void,
  setEdges: (edges: CanvasEdge[]) => void,
  options: CanvasHistoryOptions = {},
) {
  const [, rerender] = useReducer((n: number) => n + 1, 0);
  const live = useRef({ nodes, edges, setNodes, setEdges, options });
  live.current = { nodes, edges, setNodes, setEdges, options };
  const history = useMemo(
    () =>
      new CanvasEditHistory({
        getNodes: () => live.current.options.nodesRef?.current ?? live.current.nodes,
        getEdges: () => live.current.options.edgesRef?.current ?? live.current.edges,
        setNodes: (next) => {
          live.current.nodes = next;
          if (live.current.options.nodesRef) live.current.options.nodesRef.current = next;
          live.current.setNodes(next);
          rerender();
        },
        setEdges: (next) => {
          live.current.edges = next;
          if (live.current.options.edgesRef) live.current.options.edgesRef.current = next;
          live.current.setEdges(next);
          rerender();
        },
        get archive() {
          return live.current.options.archive;
        },
      }),
    [],
  );
  useEffect(() => {
    history.attach();
    return () => history.dispose();
  }, [history]);
  useEffect(() => history.pruneArchive());
  return history;
}
