// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { createCanvasNode, type IdSource } from '../canvas/nodes';
import type { CatalogModel } from '../components/catalog';
import type { JsonObject } from '../lib/values';
import { buildContinuationPlan } from '../pages/history/continuation';
import { TOO_MANY_IMAGES } from '../pages/history/canvasAdd';
import { createHistoryHandlers, CREATE_BUSY, MISSING_REFERENCES, WAIT_FOR_PROJECT, type ReuseCreatePort } from './historyHandlers';
import { openProjectPort } from './projects/openProject';
import type { ProjectCommands } from './projects/projects';
import { testProjects } from './projects/testProjects';
import type { HistoryRecord } from './workspace/document';

let counter = 0;
const ids: IdSource = { v4: () => `00000000-0000-4000-8000-${String(++counter).padStart(12, '0')}`, now: () => 0, random: () => 0.5 };

/** The project library in memory, as the shell answers it; `fail` names a command that rejects. */
function library(options: { missing?: ReadonlySet<string>; failSave?: boolean } = {}) {
  const stored = new Map<string, { id: string; name: string; revision: number; canvas: unknown }>();
  const calls: string[] = [];
  let next = 0;
  const client: Partial<ProjectCommands> & { importReferencePaths(paths: string[]): Promise<unknown> } = {
    createLocalProject: async (name, canvas) => {
      calls.push(`create_local_project ${name}`);
      const doc = { id: `0000000${++next}-0000-4000-8000-000000000000`, name, revision: 1, canvas };
      stored.set(doc.id, doc);
      return structuredClone(doc);
    },
    getLocalProject: async (id) => {
      calls.push(`get_local_project ${id}`);
      const doc = stored.get(id);
      if (!doc) throw new Error('项目不存在');
      return structuredClone(doc);
    },
    setActiveLocalProject: async (id) => void calls.push(`set_active_local_project ${id}`),
    saveLocalProject: async (id, expectedRevision, name, canvas) => {
      calls.push(`save_local_project ${id} ${expectedRevision}`);
      if (options.failSave) throw new Error('磁盘已满');
      const doc = { id, name, revision: expectedRevision + 1, canvas };
      stored.set(id, doc);
      return structuredClone(doc);
    },
    importReferencePaths: async (paths) => {
      calls.push(`import_reference_paths ${paths.length}`);
      if (paths.some((p) => options.missing?.has(p))) throw new Error('读取参考图信息失败');
      return paths.map((p) => ({ id: `a:${p}`, name: p, localPath: `/assets${p}`, width: 100, height: 100 }));
    },
  };
  return { client, stored, calls };
}

function setup(options: Parameters<typeof library>[0] & { createBusy?: boolean; references?: JsonObject[] } = {}) {
  const lib = library(options);
  const { projects } = testProjects(lib.client);
  const project = openProjectPort(projects);
  const notices: [string, string][] = [];
  const pages: string[] = [];
  let references = options.references ?? [];
  const createState: { taken?: [string, string, boolean]; cleared: number } = { cleared: 0 };
  const create: ReuseCreatePort = {
    busy: () => options.createBusy === true,
    take: (brief, prompt, send) => void (createState.taken = [brief, prompt, send]),
    references: () => references,
    removeReference: (id) => void (references = references.filter((r) => r.id !== id)),
    clearSessionResults: () => void (createState.cleared += 1),
  };
  const handlers = createHistoryHandlers({
    create,
    canvas: {
      current: () => project.current(),
      operationRunning: () => project.operationRunning(),
      importImages: (paths) => lib.client.importReferencePaths(paths),
      addAndSave: (id, nodes, edges) => project.addAndSave(id, nodes, edges),
      create: (name) => project.create(name),
      open: (id) => project.open(id),
      focus: (id, nodeIds) => projects.requestFocus(id, nodeIds),
    },
    measure: async (nodes) => nodes,
    showCreatePage: () => void pages.push('create'),
    notify: (kind, text) => void notices.push([kind, text]),
  });
  return { ...lib, project, projects, handlers, notices, pages, createState, references: () => references };
}

const model: CatalogModel = { id: 'img-a', mediaType: 'image', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'] };
const record = (paths: string[], extra: Partial<HistoryRecord> = {}): HistoryRecord => ({
  id: 'r1',
  createdAt: '2026-01-01T00:00:00Z',
  prompt: '提示词',
  brief: '  夏季海报  ',
  mediaType: 'image',
  generation: { model: 'img-a', prompt: '快照提示词', aspect: '1:1', resolution: '2K', referencePaths: paths, useReferenceImages: true, standardName: '未指定', standardVersion: 1 },
  ...extra,
});
const planOf = (r: HistoryRecord) => buildContinuationPlan(r, [model], 'img-a', true, ids);

describe('reuse', () => {
  it('while the create page writes or submits, only the notice', () => {
    const t = setup({ createBusy: true, references: [{ id: 'a' }] });
    expect(t.handlers.reuse(record([]), false)).toBe(false);
    expect(t.notices).toEqual([['warning', CREATE_BUSY]]);
    expect(t.createState).toEqual({ cleared: 0 });
    expect(t.references()).toHaveLength(1);
    expect(t.pages).toEqual([]);
  });

  it.each([
    ['kept: sending on', true, 1, true],
    ['cleared: sending off', false, 0, false],
  ])('references %s', (_name, keep, left, send) => {
    const t = setup({ references: [{ id: 'a' }] });
    expect(t.handlers.reuse(record([]), keep)).toBe(true);
    expect(t.createState.taken).toEqual(['  夏季海报  ', '提示词', send]);
    expect(t.createState.cleared).toBe(1);
    expect(t.references()).toHaveLength(left);
    expect(t.pages).toEqual(['create']);
    expect(t.notices).toEqual([['success', '已带入提示词，请检查当前参数后开始生成。']]);
  });

  it('keeping references when there are none sends nothing', () => {
    const t = setup();
    t.handlers.reuse(record([]), true);
    expect(t.createState.taken?.[2]).toBe(false);
  });
});

describe('applyContinuation', () => {
  it('into a new project: created as "续作 · {brief}", the plan saved in its canvas', async () => {
    const t = setup();
    const r = record(['/refs/a.png']);
    await t.handlers.applyContinuation(r, '__new', planOf(r));
    const [doc] = [...t.stored.values()];
    expect(doc!.name).toBe('续作 · 夏季海报');
    expect(doc!.revision).toBe(2);
    const canvas = doc!.canvas as { nodes: JsonObject[]; edges: JsonObject[] };
    expect(canvas.nodes.map((n) => n.type)).toEqual(['generate', 'image']);
    expect((canvas.nodes[0]!.data as JsonObject).prompt).toBe('快照提示词');
    expect((canvas.nodes[1]!.data as JsonObject).localPath).toBe('/assets/refs/a.png');
    expect(canvas.edges).toHaveLength(1);
    expect(t.project.current()?.name).toBe('续作 · 夏季海报');
    expect(t.projects.getState().focusRequest).toMatchObject({ projectId: doc!.id, nodeIds: [canvas.nodes[0]!.id] });
    expect(t.notices).toEqual([['success', '已恢复待编辑方案，请检查参数与素材后手动生成。']]);
  });

  it('a long brief is cut to 40 characters; no brief names it "历史方案"', async () => {
    for (const [brief, name] of [['长'.repeat(50), `续作 · ${'长'.repeat(40)}`], ['', '续作 · 历史方案']] as const) {
      const t = setup();
      const r = record([], { brief });
      await t.handlers.applyContinuation(r, '__new', planOf(r));
      expect([...t.stored.values()][0]!.name).toBe(name);
    }
  });

  it('a missing reference file stops before any project is made; nothing is written', async () => {
    const t = setup({ missing: new Set(['/refs/gone.png']) });
    const r = record(['/refs/a.png', '/refs/gone.png']);
    await expect(t.handlers.applyContinuation(r, '__new', planOf(r))).rejects.toThrow(MISSING_REFERENCES);
    expect(t.stored.size).toBe(0);
    expect(t.calls).toEqual(['import_reference_paths 2']);
  });

  it('161 reference paths fail before anything is imported', async () => {
    const t = setup();
    // A stored snapshot keeps at most 100 paths; a plan can still be handed more.
    const r = record([]);
    const base = planOf(r);
    const images = Array.from({ length: 161 }, (_, i) => {
      const n = createCanvasNode('image', { x: 0, y: 0 }, {}, ids);
      return { ...n, data: { ...n.data, localPath: `/refs/${i}.png` } };
    });
    const plan = { ...base, nodes: [...base.nodes, ...images] };
    await expect(t.handlers.applyContinuation(r, '__new', plan)).rejects.toThrow(TOO_MANY_IMAGES);
    expect(t.calls).toEqual([]);
  });

  it('into an existing project: it is opened, and a failed save leaves its canvas as stored', async () => {
    const t = setup({ failSave: true });
    const existing = (await t.client.createLocalProject!('已有', { schemaVersion: 6, nodes: [], edges: [] })) as { id: string };
    const r = record([]);
    await expect(t.handlers.applyContinuation(r, existing.id, planOf(r))).rejects.toThrow('方案未保存，请重试：磁盘已满');
    expect(t.calls).toContain(`set_active_local_project ${existing.id}`);
    expect(t.stored.get(existing.id)!.revision).toBe(1);
    expect(t.projects.current()!.nodes).toEqual([]);
  });

  it('an unknown target cannot be opened; a second apply while one runs is refused', async () => {
    const t = setup();
    const r = record([]);
    await expect(t.handlers.applyContinuation(r, 'nope', planOf(r))).rejects.toThrow('项目不存在');
    const first = t.handlers.applyContinuation(r, '__new', planOf(r));
    await expect(t.handlers.applyContinuation(r, '__new', planOf(r))).rejects.toThrow(WAIT_FOR_PROJECT);
    await first;
    expect(t.stored.size).toBe(1);
  });
});
