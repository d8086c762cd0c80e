import { act, cleanup, render } from '@testing-library/react';
import { StrictMode, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { flush } from '../testing/fakeHost';
import type { CanvasEdge, CanvasNode } from './nodes';
import { useCanvasHistory } from './useCanvasHistory';

afterEach(() => cleanup());

const start: CanvasNode[] = [{ id: 'a', type: 'text', position: { x: 0, y: 0 }, data: { kind: 'text', text: '' } }];

function Harness({ expose }: { expose: (api: { history: ReturnType<typeof useCanvasHistory>; nodes: CanvasNode[] }) => void }) {
  const [nodes, setNodes] = useState<CanvasNode[]>(start);
  const [edges, setEdges] = useState<CanvasEdge[]>([]);
  const history = useCanvasHistory(nodes, edges, setNodes, setEdges);
  expose({ history, nodes });
  return null;
}

describe('useCanvasHistory', () => {
  it('records and undoes under StrictMode, and ignores calls once unmounted', async () => {
    let api!: { history: ReturnType<typeof useCanvasHistory>; nodes: CanvasNode[] };
    const view = render(
      <StrictMode>
        <Harness expose={(next) => (api = next)} />
      </StrictMode>,
    );
    await act(async () => {
      api.history.onNodesChange((nodes) => nodes.map((n) => ({ ...n, position: { x: 80, y: 0 } })));
      await flush();
    });
    expect(api.nodes[0]!.position.x).toBe(80);
    await act(async () => api.history.replay('undo'));
    expect([api.nodes[0]!.position.x, api.history.canRedo]).toEqual([0, true]);
    const history = api.history;
    view.unmount();
    history.onNodesChange([]);
    expect(history.canUndo).toBe(false);
  });
});
