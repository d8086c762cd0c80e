// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { loadCanvasDocument } from '../../canvas/document';
import { createCanvasNode } from '../../canvas/nodes';
import { deferred } from '../../testing/fakeHost';
import { OpenProject, SAVE_ACK_MISMATCH, type ProjectCommands } from './openProject';

const doc = (revision: number, canvas: unknown = { schemaVersion: 6, nodes: [], edges: [] }) => ({ id: 'p1', name: '项目', revision, canvas });

function open(client: Partial<ProjectCommands>) {
  const full: ProjectCommands = {
    createLocalProject: async () => doc(1),
    getLocalProject: async () => doc(3),
    setActiveLocalProject: async () => null,
    saveLocalProject: async (_id, expected, _name, canvas) => doc(expected + 1, canvas),
    ...client,
  };
  return new OpenProject({ client: full, loadCanvas: (c) => loadCanvasDocument(c) });
}

describe('OpenProject', () => {
  it('adds nodes and saves them with the revision it read; the others are deselected, the new ones selected', async () => {
    const sent: [number, unknown][] = [];
    const project = open({ saveLocalProject: async (_id, expected, _name, canvas) => (sent.push([expected, canvas]), doc(expected + 1, canvas)) });
    await project.open('p1');
    await project.addAndSave('p1', [createCanvasNode('text', { x: 0, y: 0 })], []);
    await project.addAndSave('p1', [createCanvasNode('text', { x: 10, y: 0 })], []);
    expect(sent.map(([rev]) => rev)).toEqual([3, 4]);
    expect(project.getSnapshot()!.document.revision).toBe(5);
    expect(project.getSnapshot()!.canvas.nodes.map((n) => n.selected)).toEqual([false, true]);
  });

  it.each([
    ['a revision that skips one', doc(5)],
    ['another project', { ...doc(4), id: 'p2' }],
  ])('an acknowledgement with %s is refused and the canvas stays as it was', async (_name, reply) => {
    const project = open({ saveLocalProject: async () => reply });
    await project.open('p1');
    await expect(project.addAndSave('p1', [createCanvasNode('text', { x: 0, y: 0 })], [])).rejects.toThrow(SAVE_ACK_MISMATCH);
    expect(project.getSnapshot()!.canvas.nodes).toEqual([]);
    expect(project.getSnapshot()!.document.revision).toBe(3);
  });

  it('a canvas from a newer version is not opened', async () => {
    const project = open({ getLocalProject: async () => doc(2, { schemaVersion: 7, nodes: [] }) });
    await expect(project.open('p1')).rejects.toThrow('此画布由更新版本创建');
    expect(project.current()).toBeNull();
  });

  it('one operation at a time', async () => {
    const gate = deferred<unknown>();
    const project = open({ getLocalProject: () => gate.promise });
    const first = project.open('p1');
    expect(project.operationRunning()).toBe(true);
    await expect(project.create('另一个')).rejects.toThrow('请等待当前项目操作结束。');
    gate.resolve(doc(1));
    await first;
    expect(project.operationRunning()).toBe(false);
    expect(project.current()?.id).toBe('p1');
  });
});
