// The yardstick of the canvas benchmark: bare React Flow (the version the
// interface ships) with memoised custom nodes of the benchmark's size and
// layout, nothing else. `window.__peer.mount(...)` draws a canvas and
// resolves once its first node is painted.
import { Handle, Position, ReactFlow, type Edge, type Node, type NodeProps } from '@xyflow/react';
import '@xyflow/react/dist/style.css';
import { memo } from 'react';
import { createRoot, type Root } from 'react-dom/client';

type TextNode = Node<{ label: string; text: string }, 'text'>;

const TextBox = memo(function TextBox({ data }: NodeProps<TextNode>) {
  return (
    <div style={{ width: '100%', height: '100%', boxSizing: 'border-box', border: '1px solid #ccc', borderRadius: 10, background: '#fff', display: 'flex', flexDirection: 'column', overflow: 'hidden', fontSize: 13 }}>
      <Handle type="target" position={Position.Left} />
      <div style={{ padding: '6px 10px', fontWeight: 600 }}>{data.label}</div>
      <div style={{ flex: 1, padding: '0 10px 10px' }}>{data.text}</div>
      <Handle type="source" position={Position.Right} />
    </div>
  );
});
const nodeTypes = { text: TextBox };

function canvas(count: number): { nodes: TextNode[]; edges: Edge[] } {
  const columns = 40;
  const nodes = Array.from({ length: count }, (_, i): TextNode => ({
    id: `n${i}`,
    type: 'text',
    position: { x: (i % columns) * 300, y: Math.floor(i / columns) * 240 },
    width: 240,
    height: 160,
    data: { label: '文本', text: `节点 ${i} `.repeat(6) },
  }));
  const edges: Edge[] = [
    ...Array.from({ length: count - 1 }, (_, i) => ({ id: `c${i}`, source: `n${i}`, target: `n${i + 1}` })),
    ...Array.from({ length: Math.max(0, Math.min(Math.ceil(count / 2) + 1, count - columns)) }, (_, i) => ({ id: `d${i}`, source: `n${i}`, target: `n${i + columns}` })),
  ].slice(0, Math.round(count * 1.5));
  return { nodes, edges };
}

let root: Root | null = null;
const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));

async function mount(count: number, zoom: number, width: number, height: number): Promise<number> {
  root?.unmount();
  const host = document.getElementById('root')!;
  host.style.width = `${width}px`;
  host.style.height = `${height}px`;
  await frame();
  const { nodes, edges } = canvas(count);
  const start = performance.now();
  root = createRoot(host);
  // The canvas's own settings for a large graph: its zoom floor, and only the visible elements drawn.
  root.render(
    <ReactFlow
      defaultNodes={nodes}
      defaultEdges={edges}
      nodeTypes={nodeTypes}
      defaultViewport={{ x: 40, y: 40, zoom }}
      minZoom={0.2}
      onlyRenderVisibleElements={count > 250}
    />,
  );
  const painted = () => {
    const node = document.querySelector('.react-flow__node');
    return node !== null && getComputedStyle(node).visibility === 'visible';
  };
  while (!painted()) await frame();
  await frame();
  return performance.now() - start;
}

(window as unknown as { __peer: unknown }).__peer = { mount };
