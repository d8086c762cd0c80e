import { describe, expect, test, vi } from 'vitest';
import type { CanvasEdge, CanvasNode } from '../canvas/nodes';
import type { CanvasEditorSeam, CanvasEditorSlot } from '../canvas/page/runnerPort';
import { canvasViewKey, runnerCanvasPort, type AssistantRunner, type OpenRunners } from './canvasPort';
import { node } from './testFixtures';

function runner(id: string, nodes: CanvasNode[] = [node('a', 'text')]) {
  const listeners = new Set<() => void>();
  const editor: CanvasEditorSlot = { current: null, pendingFocus: null };
  const r = {
    document: { id, name: `项目${id}` },
    nodes,
    edges: [] as CanvasEdge[],
    editor,
    disposed: false,
    setNodes: vi.fn((change: (n: CanvasNode[]) => CanvasNode[]) => {
      r.nodes = change(r.nodes);
      for (const l of listeners) l();
    }),
    setEdges: vi.fn((edges: CanvasEdge[]) => void (r.edges = edges)),
    persist: vi.fn(async () => {}),
    subscribe: (l: () => void) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
  return r;
}

function projects(first: AssistantRunner | null) {
  const listeners = new Set<() => void>();
  let current = first;
  const source: OpenRunners = {
    current: () => current,
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
    create: async (name) => (current = { ...runner('new'), document: { id: 'new', name } }),
  };
  const switchTo = (r: AssistantRunner | null) => {
    current = r;
    for (const l of listeners) l();
  };
  return { source, switchTo };
}

const seam = (): CanvasEditorSeam => ({ commit: vi.fn(), setNodes: vi.fn(), focus: vi.fn() });

describe('the open canvas as the assistant acts on it', () => {
  test.each([
    ['a mounted canvas page: through its history', true],
    ['no canvas page: straight to the runner', false],
  ])('%s', (_name, mounted) => {
    const r = runner('p1');
    const page = seam();
    if (mounted) r.editor.current = page;
    const port = runnerCanvasPort(projects(r).source);
    const next = [node('b', 'text')];
    port.commitGraph!(next, []);
    port.setNodes((ns) => [...ns, node('c', 'text')]);
    if (mounted) {
      expect(page.commit).toHaveBeenCalledWith(next, []);
      expect(page.setNodes).toHaveBeenCalledTimes(1);
      expect(r.setNodes).not.toHaveBeenCalled();
    } else {
      expect(r.nodes.map((n) => n.id)).toEqual(['b', 'c']);
      expect(r.setEdges).toHaveBeenCalledWith([]);
    }
  });

  test('a focus asked for while no canvas page is mounted waits for the next page', () => {
    const r = runner('p1');
    const port = runnerCanvasPort(projects(r).source);
    port.focusNodes!(['a']);
    expect(r.editor.pendingFocus).toEqual(['a']);
    const page = seam();
    r.editor.current = page;
    port.focusNodes!(['b']);
    expect(page.focus).toHaveBeenCalledWith(['b']);
  });

  test('without an open project (or with a closed runner) nothing is read, changed or saved', async () => {
    const closed = { ...runner('p1'), disposed: true };
    for (const r of [null, closed]) {
      const port = runnerCanvasPort(projects(r).source);
      expect(port.read()).toBeNull();
      port.setNodes(() => []);
      port.commitGraph!([], []);
      await expect(port.persist()).rejects.toThrow('当前没有打开的项目。');
    }
    expect(closed.setNodes).not.toHaveBeenCalled();
    expect(closed.persist).not.toHaveBeenCalled();
  });

  test('a created project is named by the document the runner holds', async () => {
    const port = runnerCanvasPort(projects(runner('p1')).source);
    await expect(port.createProject!('新画布')).resolves.toEqual({ id: 'new', name: '新画布' });
  });

  test('the subscription follows the open project from runner to runner', () => {
    const a = runner('a');
    const b = runner('b');
    const { source, switchTo } = projects(a);
    const port = runnerCanvasPort(source);
    const heard = vi.fn();
    const stop = port.subscribe!(heard);
    a.setNodes((ns) => ns);
    expect(heard).toHaveBeenCalledTimes(1);
    switchTo(b);
    expect(heard).toHaveBeenCalledTimes(2);
    a.setNodes((ns) => ns);
    expect(heard).toHaveBeenCalledTimes(2);
    b.setNodes((ns) => ns);
    expect(heard).toHaveBeenCalledTimes(3);
    stop();
    b.setNodes((ns) => ns);
    expect(heard).toHaveBeenCalledTimes(3);
  });

  test('the dock redraws for a change of project or selection, not for other edits', () => {
    const r = runner('p1', [node('a', 'text'), node('b', 'text')]);
    const port = runnerCanvasPort(projects(r).source);
    const key = canvasViewKey(port);
    r.setNodes((ns) => ns.map((n) => ({ ...n, position: { x: 9, y: 9 } })));
    expect(canvasViewKey(port)).toBe(key);
    r.setNodes((ns) => ns.map((n) => (n.id === 'b' ? { ...n, selected: true } : n)));
    expect(canvasViewKey(port)).not.toBe(key);
    expect(canvasViewKey(null)).toBe('');
  });
});
