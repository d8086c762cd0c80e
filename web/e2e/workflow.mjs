// Workflow runs against the test host and the fake gateway: a help-write
// step feeding two image generation steps runs from the run button to the
// end with its summary following it, exactly once under faults (a dropped
// submission reply found by lookup; the host killed mid-run and started
// again), a stop that lets the running step finish, and a project folder
// that cannot be written holds back the next submission until it can; a run
// resumed at start-up takes its 3D step to the end with no canvas shown.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { IMAGE_CATALOG as catalog, readWorkspace, seedCanvasHome, workspaceFile } from './seed.mjs';
import { openApp, startFakeGateway, startTestHost, until } from './testhost.mjs';

const RED_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAIAAAAuKetIAAAAY0lEQVR4nO3PQQkAMAzAwMqpfxWTNRF7HINABFzm7H7dcEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAWPXY+gIMS2lVboAAAAAElFTkSuQmCC';
const T1 = '8c4f1a2b-5e6d-4f80-9ca3-d4e5f6a7b8c9';
const T2 = '9d5a2b3c-6f7e-4a91-8db4-e5f6a7b8c9d0';
// The page's UUIDs, in order: a lookup reply can name the key the page used, whichever it was.
const KEYS = Array.from({ length: 400 }, (_, i) => `3f2a6c1e-7d4b-4e5a-9c8f-${String(i + 1).padStart(12, '0')}`);

const detail = (id, status, key = '') => ({
  id, status, model: 'img-a', prompt: '白底红色椅子，商业摄影', mediaType: 'image', idempotencyKey: key,
  items: status === 'succeeded' ? [{ index: 0, status: 'succeeded', resultUrl: `https://dl.example.net/${id}/x` }] : [],
  reservedCents: 10, createdAt: '2026-06-01T00:00:00Z', completedAt: status === 'succeeded' ? '2026-06-01T00:00:05Z' : null,
});
const accepted = (id) => ({ status: 201, body: { taskId: id, status: 'queued', reservedCents: 10, createdAt: '2026-06-01T00:00:00Z' } });
const ok = (body) => ({ status: 200, body });

function script(overrides) {
  return {
    'GET /v1/balance': [ok({ balanceCredits: 100000 })],
    'GET /v1/capabilities': [ok({ operations: { brainPrompt: true, visionDescribe: true, imageGenerate: true } })],
    'GET /v1/catalog': [ok(catalog)],
    'POST /v1/vision/describe': [ok({ analysis: '一张红色的图' })],
    'POST /v1/brain/prompt': [ok({ prompt: '白底红色椅子，商业摄影', negative: 'lowres' })],
    'POST /v1/tasks': [accepted(T1), accepted(T2)],
    'POST /v1/tasks/lookup': [ok({ items: [] })],
    // Never listed: the tracker asks for each task it follows.
    'GET /v1/tasks': [ok({ items: [] })],
    [`GET /v1/tasks/${T1}`]: [ok(detail(T1, 'running')), ok(detail(T1, 'succeeded'))],
    [`GET /v1/tasks/${T2}`]: [ok(detail(T2, 'running')), ok(detail(T2, 'succeeded'))],
    [`GET /v1/tasks/${T1}/items/0/image`]: [{ status: 200, bodyBase64: RED_PNG, headers: { 'Content-Type': 'image/png' } }],
    [`GET /v1/tasks/${T2}/items/0/image`]: [{ status: 200, bodyBase64: RED_PNG, headers: { 'Content-Type': 'image/png' } }],
    ...overrides,
  };
}

const edge = (source, target, kind) => ({ id: `${source}-${target}`, source, target, sourceHandle: 'out', targetHandle: 'in', type: 'reference', data: { kind } });
const gen = (id, x) => ({ id, type: 'generate', position: { x, y: 0 }, data: { prompt: '', model: 'img-a', aspect: '1:1', resolution: '2K', count: 1 } });

const submissions = (fake) => fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks');
function keysSubmittedOnce(fake) {
  const keys = submissions(fake).map((r) => r.headers['idempotency-key']);
  assertEqual(keys.length, new Set(keys).size, `each attempt key submitted once (${keys.join(', ')})`);
  return keys;
}

function storedProject(home) {
  const root = path.join(home, '.lumidra', 'projects');
  for (const dir of fs.existsSync(root) ? fs.readdirSync(root) : []) {
    const file = path.join(root, dir, 'project.json');
    if (fs.existsSync(file)) return { dir: path.join(root, dir), doc: JSON.parse(fs.readFileSync(file, 'utf8')) };
  }
  return null;
}
const storedNode = (home, id) => storedProject(home)?.doc.canvas.nodes.find((n) => n.id === id);

/** Whether a folder can be made unwritable here, even for root: the immutable attribute, else the mode. */
function lockable() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-lock-'));
  try {
    lockFolder(dir, true);
    try {
      fs.writeFileSync(path.join(dir, 'probe'), 'x');
      return false;
    } catch {
      return true;
    } finally {
      lockFolder(dir, false);
    }
  } catch {
    return false;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}
function lockFolder(dir, on) {
  if (process.getuid?.() === 0) execFileSync('chattr', [on ? '+i' : '-i', dir], { stdio: 'ignore' });
  else fs.chmodSync(dir, on ? 0o555 : 0o755);
}

export async function workflowSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!binary || !gateway) {
    runner.skip('workflow runs', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }

  const run = (name, scripted, body) => runWithHome(name, () => scripted, body);
  function runWithHome(name, scriptFor, body) {
    return runner.test(name, async () => {
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-workflow-'));
      const scripted = scriptFor(home);
      let fake = null;
      let started = null;
      const browsers = [];
      let page = null;
      let locked = null;
      try {
        const out = seedCanvasHome(home, RED_PNG);
        fake = startFakeGateway(gateway, scripted);
        const { port } = await fake.ready;
        let args = ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca];
        // Requests of gateways replaced during the test (the host is down while one is replaced).
        const earlier = [];
        const swapGateway = async (next) => {
          earlier.push(...fake.requests());
          await fake.stop();
          fake = startFakeGateway(gateway, next);
          const ready = await fake.ready;
          args = ['--gateway', `127.0.0.1:${ready.port}`, '--gateway-ca', fake.ca];
        };
        let sessions = 0;
        const open = async () => {
          // Each page session draws its own UUIDs, so no key of an earlier session comes back.
          const prefix = `${3 + sessions++}f2a6c1e`;
          const keys = KEYS.map((k) => k.replace('3f2a6c1e', prefix));
          started = startTestHost(binary, args, undefined, { home });
          const host = await started.ready;
          const app = await openApp(host, {
            before: (p) =>
              p.addInitScript((keys) => {
                globalThis.__LUMIDRA_AUTOSAVE_MS = 300;
                const original = crypto.randomUUID.bind(crypto);
                const queue = [...keys];
                crypto.randomUUID = () => queue.shift() ?? original();
              }, keys),
          });
          browsers.push(app.browser);
          page = app.page;
          return app.page;
        };
        const summary = () => page.locator('.canvas-workflow-summary');
        const badge = (text) => summary().locator('.canvas-float__badge', { hasText: text }).waitFor({ timeout: 60000 });
        const nodeData = async (id) => page.evaluate((nodeId) => globalThis.__lumidraProjects.current()?.nodes.find((n) => n.id === nodeId)?.data, id);
        const openCanvas = async () => {
          await page.locator('.sidebar-item[data-page="projects"]').click();
          await page.getByRole('button', { name: '打开项目 工作流' }).click();
          await page.locator('.react-flow__pane').waitFor();
        };
        const start = async () => {
          await page.locator('.sidebar-item[data-page="projects"]').click();
          await page.getByRole('button', { name: '新建项目' }).first().click();
          await page.getByRole('textbox', { name: '项目名称' }).fill('工作流');
          await page.getByRole('button', { name: '创建并打开' }).click();
          await page.locator('.react-flow__pane').waitFor();
          await page.evaluate(
            ({ nodes, edges }) => {
              const project = globalThis.__lumidraProjects.current();
              project.setNodes((list) => [...list, ...nodes]);
              project.setEdges((list) => [...list, ...edges]);
            },
            {
              nodes: [
                { id: 'p1', type: 'image', position: { x: -800, y: 0 }, data: { localPath: path.join(out, 'ref.png') } },
                { id: 's1', type: 'standard', position: { x: -500, y: 0 }, data: { standardId: 'std-e2e' } },
                { id: 'h1', type: 'helpwrite', position: { x: -150, y: 0 }, data: { prompt: '', status: 'idle' } },
                gen('g1', 250),
                gen('g2', 650),
              ],
              edges: [edge('p1', 's1', 'image_input'), edge('s1', 'h1', 'standard_context'), edge('h1', 'g1', 'prompt'), edge('h1', 'g2', 'prompt'), edge('g1', 'g2', 'reference')],
            },
          );
          await page.locator('[data-node-id="g2"]').waitFor();
          await page.getByRole('button', { name: '运行全部工作流' }).click();
          await summary().waitFor({ timeout: 20000 });
        };
        const finished = async () => {
          await badge('已完成');
          const meta = await summary().locator('.canvas-float__meta').textContent();
          assert(/完成 3\/3 · 运行 0 · 等待 0$/.test(meta ?? ''), `the summary's counts: ${meta}`);
          const stored = await until('the finished run on disk', async () => {
            const session = storedProject(home)?.doc.canvas.workflowSession;
            return session?.run?.finishedAt !== undefined && session.run.steps.every((s) => s.state === 'succeeded') ? session : null;
          }, 20000);
          assertEqual(stored.run.steps.map((s) => s.id), ['h1', 'g1', 'g2'], 'the stored steps in planning order');
          await until('the steps shown on their nodes', async () => (await page.locator('.react-flow__node.workflow-step--succeeded').count()) === 3);
          assertEqual((await nodeData('h1')).prompt, '白底红色椅子，商业摄影', 'the prompt written into the help-write node');
          for (const id of ['g1', 'g2']) {
            const data = await until(`the result on ${id}`, async () => {
              const d = await nodeData(id);
              return d?.status === 'succeeded' && d.localPath ? d : null;
            }, 20000);
            assert(data.localPath.startsWith(out), `${id}'s result under the output folder: ${data.localPath}`);
          }
          assertEqual(submissions(fake).length, 2, 'two image submissions');
          // The second step was fed the first one's picture.
          await until('both results in the history', async () => {
            const done = (readWorkspace(home).history ?? []).filter((r) => r.status === 'done').map((r) => r.sourceTaskId);
            return done.includes(T1) && done.includes(T2);
          }, 20000);
          const pictures = submissions(fake).map((r) => (r.body.images ?? []).length);
          assertEqual(pictures[1], pictures[0] + 1, "the second generation also got the first one's picture");
          keysSubmittedOnce(fake);
        };
        await body({
          home, fake: () => fake, open, start, finished, openCanvas, summary, badge, nodeData, swapGateway,
          allRequests: () => [...earlier, ...fake.requests()],
          page: () => page,
          kill: () => started.stop('SIGKILL'),
          lock: (on) => {
            const dir = storedProject(home).dir;
            lockFolder(dir, on);
            locked = on ? dir : null;
          },
        });
      } catch (error) {
        const notices = await page?.locator('.toast').allTextContents().catch(() => []);
        const seen = fake ? fake.requests().map((r) => `${r.method} ${r.path}`).join(', ') : '';
        const steps = await page?.evaluate(() => JSON.stringify(globalThis.__lumidraProjects?.current()?.workflowSession?.run?.steps ?? null)).catch(() => '');
        throw new Error(`${error?.message ?? error}\n     notices: ${JSON.stringify(notices)}\n     steps: ${steps}\n     gateway saw: ${seen}`);
      } finally {
        if (locked) lockFolder(locked, false);
        for (const b of browsers) await b.close();
        await started?.stop();
        await fake?.stop();
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }

  await run(
    'workflow: help-write, generate and a second generate run from the run button to the end; the first reply is dropped and its task found by lookup, never sent twice',
    script({
      'POST /v1/tasks': [{ drop: true }, accepted(T2)],
      'POST /v1/tasks/lookup': [ok({ items: KEYS.map((key) => detail(T1, 'running', key)) }), ok({ items: [] })],
    }),
    async ({ open, start, finished, summary, badge, fake }) => {
      await open();
      await start();
      await badge('运行中');
      await summary().getByRole('button', { name: /^定位 帮写 · h1$/ }).waitFor();
      await summary().locator('.cws-row[data-state="succeeded"]').first().waitFor({ timeout: 20000 });
      await finished();
      assert(fake().requests().some((r) => r.path === '/v1/tasks/lookup'), 'the lost reply was looked up');
    },
  );

  await run(
    'workflow: the host is killed mid-run; started again, the run resumes and every step ends succeeded with each key submitted once',
    script({ [`GET /v1/tasks/${T1}`]: [ok(detail(T1, 'running')), ok(detail(T1, 'running')), ok(detail(T1, 'running')), ok(detail(T1, 'succeeded'))] }),
    async ({ home, open, start, finished, openCanvas, kill, fake }) => {
      await open();
      await start();
      await until('the first generation accepted and saved', async () => storedNode(home, 'g1')?.data.taskId === T1, 20000);
      await kill();
      const session = storedProject(home).doc.canvas.workflowSession;
      assertEqual(session.run.steps.find((s) => s.id === 'g1').state, 'running', 'the stored run holds the step in flight');
      assertEqual(submissions(fake()).length, 1, 'one submission before the kill');
      await open();
      await openCanvas();
      await finished();
    },
  );

  await run(
    'workflow: stopping lets the running step finish and stops the rest; closing the finished summary removes the run record',
    script({ [`GET /v1/tasks/${T1}`]: [ok(detail(T1, 'running')), ok(detail(T1, 'running')), ok(detail(T1, 'succeeded'))] }),
    async ({ home, open, start, summary, badge, fake }) => {
      await open();
      await start();
      await until('the first generation accepted', async () => storedNode(home, 'g1')?.data.taskId === T1, 20000);
      await summary().getByRole('button', { name: '停止后续运行' }).click();
      await badge('等待已提交任务结束');
      assertEqual(await summary().getByRole('button', { name: '停止后续运行' }).isDisabled(), true, 'the stop button once stopped');
      await summary().getByText('已提交的任务继续处理').waitFor();
      await badge('已停止后续运行');
      await summary().locator('.cws-row[data-state="stopped"]', { hasText: '已停止后续运行' }).waitFor();
      assertEqual(submissions(fake()).length, 1, 'nothing submitted after the stop');
      await summary().getByRole('button', { name: '关闭' }).click();
      await summary().waitFor({ state: 'detached' });
      await until('the run record gone from disk', async () => storedProject(home)?.doc.canvas.workflowSession === undefined, 15000);
    },
  );

  const MODEL = '3c0f6a52-8d1e-4b7a-9c2d-5e6f7a8b9c0d';
  const JOB = '7d9e8f10-1a2b-4c3d-8e4f-5a6b7c8d9e0f';
  const recipe = {
    schemaVersion: 2, title: '椅子白模', units: 'normalized',
    parts: [{ id: 'seat', name: '椅面', position: [0, 0, 0], rotation: [0, 0, 0], geometry: { type: 'box', size: [0.8, 0.2, 0.8] }, evidence: { kind: 'observed', referenceIds: ['r1'] } }],
  };
  const job = (status) => ({ id: JOB, status, phase: status === 'succeeded' ? 'complete' : 'queued', modelId: MODEL, modelName: '白模 A', ...(status === 'succeeded' ? { recipe } : {}) });
  await run(
    'workflow: a run resumed at start-up for a project whose canvas is never shown submits its 3D step once and finishes it',
    script({
      [`GET /v1/tasks/${T1}`]: [ok(detail(T1, 'running')), ok(detail(T1, 'running')), ok(detail(T1, 'running')), ok(detail(T1, 'succeeded'))],
      'GET /v1/model3d/models': [ok({ items: [{ id: MODEL, name: '白模 A', model: 'sol-1', isDefault: true }], pipelineVersions: [2], recipeSchemaVersions: [1, 2], divuvModelId: null })],
      'POST /v1/model3d/jobs': [{ status: 201, body: job('queued') }],
      'GET /v1/model3d/jobs/*': [ok(job('succeeded'))],
    }),
    async ({ home, open, kill, fake }) => {
      const page = await open();
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('工作流');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.react-flow__pane').waitFor();
      // A generation whose picture is the 3D step's product photo.
      await page.evaluate(() => {
        const project = globalThis.__lumidraProjects.current();
        project.setNodes((list) => [
          ...list,
          { id: 'g1', type: 'generate', position: { x: 0, y: 0 }, data: { prompt: '白底红色椅子，商业摄影', model: 'img-a', aspect: '1:1', resolution: '2K', count: 1 } },
          { id: 'm1', type: 'model3d', position: { x: 420, y: 0 }, data: { kind: 'model3d', modelId: '', instructions: '', requestId: '', errorText: '', asset: null, camera: null, jobId: null, status: 'idle', referencePaths: [] } },
        ]);
        project.setEdges((list) => [...list, { id: 'g1-m1', source: 'g1', target: 'm1', sourceHandle: 'out', targetHandle: 'in', type: 'reference', data: { kind: 'reference' } }]);
      });
      await page.locator('[data-node-id="m1"]').waitFor();
      await page.getByRole('button', { name: '运行全部工作流' }).click();
      await until('the generation accepted and saved', async () => storedNode(home, 'g1')?.data.taskId === T1, 20000);
      await kill();
      assertEqual(fake().requests().filter((r) => r.path === '/v1/model3d/jobs').length, 0, 'no 3D job before the kill');

      // Started again on its start page: the run goes on in the background.
      const again = await open();
      const stored = await until('the run finished on disk', async () => {
        const session = storedProject(home)?.doc.canvas.workflowSession;
        return session?.run?.finishedAt !== undefined ? session : null;
      }, 90000);
      assertEqual(stored.run.steps.map((s) => [s.id, s.state]), [['g1', 'succeeded'], ['m1', 'succeeded']], 'both steps succeeded');
      const m1 = storedNode(home, 'm1').data;
      assertEqual([m1.status, m1.jobId], ['succeeded', JOB], 'the 3D node finished with its job');
      assert(fs.existsSync(m1.asset?.localPath ?? ''), `its white model on disk: ${m1.asset?.localPath}`);
      const posts = fake().requests().filter((r) => r.method === 'POST' && r.path === '/v1/model3d/jobs');
      assertEqual(posts.length, 1, 'the 3D job submitted once');
      assertEqual(posts[0].body.requestId, m1.requestId, 'under the request id saved first');
      assertEqual(submissions(fake()).length, 1, 'the generation submitted once');
      assertEqual(await again.locator('.react-flow__pane').count(), 0, 'the canvas was never shown');
    },
  );

  /** Holds the first submission's reply until the host was killed; returns the key it carried. */
  const killDuringHeldSubmit = async ({ home, open, start, kill, fake }) => {
    await open();
    await start();
    await until('the first submission sent with its key recorded', async () =>
      submissions(fake()).length === 1 && (readWorkspace(home).unconfirmedKeys ?? []).some((e) => e.nodeId === 'g1'), 30000);
    await kill();
    fs.writeFileSync(path.join(home, 'release-submit'), '');
    return submissions(fake())[0].headers['idempotency-key'];
  };
  const heldSubmit = (home) => ({ ...accepted(T1), waitForFile: path.join(home, 'release-submit') });
  const storedRun = (home) => storedProject(home)?.doc.canvas.workflowSession?.run;
  const finishedRun = (home) => until('the finished run on disk', async () => {
    const r = storedRun(home);
    return r?.finishedAt !== undefined ? r : null;
  }, 30000);
  const stepStates = (run) => Object.fromEntries(run.steps.map((s) => [s.id, s.state]));

  await runWithHome(
    'workflow: killed while a submission reply is held, then started with a lookup that finds nothing: the node shows the doubt with its query action, its step ends unknown, the next one blocked, the run finishes, and nothing is sent twice',
    (home) => script({ 'POST /v1/tasks': [heldSubmit(home)] }),
    async (x) => {
      const { home, open, openCanvas, summary, badge, page, fake } = x;
      const key = await killDuringHeldSubmit(x);
      await open();
      await openCanvas();
      await badge('待确认');
      await summary().locator('.cws-row[data-state="unknown"]', { hasText: 'g1' }).waitFor({ timeout: 30000 });
      await summary().locator('.cws-row[data-state="blocked"]', { hasText: 'g2' }).waitFor();
      const node = page().locator('[data-node-id="g1"]');
      await node.getByText('上次提交结果待确认，请查询原任务。').waitFor();
      const run = await finishedRun(home);
      assertEqual(stepStates(run), { h1: 'succeeded', g1: 'unknown', g2: 'blocked' }, 'the stored steps');
      assertEqual(run.steps.find((s) => s.id === 'g1').phase, '结果待确认，未自动重发', "the doubtful step's phase");
      await until('the node in doubt on disk', async () => storedNode(home, 'g1')?.data.status === 'pending_confirmation', 20000);
      assert((readWorkspace(home).unconfirmedKeys ?? []).some((e) => e.key === key), 'the key stays recorded for a later lookup');
      const lookups = () => fake().requests().filter((r) => r.path === '/v1/tasks/lookup').length;
      const before = lookups();
      await node.getByRole('button', { name: '查询原任务' }).click();
      await until('the query looks the key up again', async () => lookups() > before, 20000);
      const finishedAt = run.finishedAt;
      await page().getByRole('button', { name: '继续未完成工作流' }).click();
      await until('the continued run finished again', async () => {
        const r = storedRun(home);
        return r && r.finishedAt !== undefined && r.finishedAt !== finishedAt ? r : null;
      }, 20000);
      assertEqual(stepStates(storedRun(home)).g1, 'unknown', 'continuing leaves the doubtful step');
      assertEqual(submissions(fake()).length, 1, 'one submission, also after continuing');
      keysSubmittedOnce(fake());
    },
  );

  await runWithHome(
    'workflow: a submission key in doubt for over an hour is given up after a restart: it leaves the node, which stays in doubt, and its step ends unknown',
    (home) => script({ 'POST /v1/tasks': [heldSubmit(home)] }),
    async (x) => {
      const { home, open, openCanvas, badge, fake } = x;
      const key = await killDuringHeldSubmit(x);
      const file = workspaceFile(home);
      const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
      const twoHoursAgo = new Date(Date.now() - 2 * 3_600_000).toISOString();
      doc.unconfirmedKeys = doc.unconfirmedKeys.map((e) => (e.key === key ? { ...e, createdAt: twoHoursAgo } : e));
      fs.writeFileSync(file, JSON.stringify(doc));
      await open();
      await openCanvas();
      await badge('待确认');
      const run = await finishedRun(home);
      assertEqual(stepStates(run), { h1: 'succeeded', g1: 'unknown', g2: 'blocked' }, 'the stored steps');
      await until('the given-up key gone from disk and from its node', async () => {
        const node = storedNode(home, 'g1');
        return !(readWorkspace(home).unconfirmedKeys ?? []).some((e) => e.key === key) && node?.data.status === 'pending_confirmation' && (node.data.deliveryKeys ?? []).length === 0;
      }, 20000);
      assertEqual(submissions(fake()).length, 1, 'nothing sent again');
    },
  );

  await runWithHome(
    'workflow: a task found after a restart ends while the lookup that finds it is held: its node takes it first, the history record names the project, and the run goes on to the end',
    (home) => script({ 'POST /v1/tasks': [heldSubmit(home)] }),
    async (x) => {
      const { home, open, openCanvas, badge, swapGateway, allRequests, nodeData } = x;
      const key = await killDuringHeldSubmit(x);
      const png = { status: 200, bodyBase64: RED_PNG, headers: { 'Content-Type': 'image/png' } };
      await swapGateway(script({
        // The account list shows the task running, then ended, before the lookup for its key answers.
        'GET /v1/tasks': [ok({ items: [{ id: T1, status: 'running', model: 'img-a', createdAt: '2026-06-01T00:00:00Z' }] }), ok({ items: [{ id: T1, status: 'succeeded', model: 'img-a', createdAt: '2026-06-01T00:00:00Z' }] })],
        [`GET /v1/tasks/${T1}`]: [ok(detail(T1, 'succeeded', key))],
        'POST /v1/tasks/lookup': [{ ...ok({ items: [detail(T1, 'succeeded', key)] }), waitForFile: path.join(home, 'release-lookup') }],
        'POST /v1/tasks': [accepted(T2)],
        [`GET /v1/tasks/${T1}/items/0/image`]: [png],
      }));
      await open();
      const record = await until("the found task's outcome in the history while the lookup is held", async () =>
        (readWorkspace(home).history ?? []).find((r) => r.sourceTaskId === T1 && r.status === 'done'), 30000);
      const projectId = storedProject(home).doc.id;
      assertEqual(record.projectId, projectId, 'the record names the project whose node held the key');
      assert(!(readWorkspace(home).unconfirmedKeys ?? []).some((e) => e.key === key), 'the key was adopted');
      fs.writeFileSync(path.join(home, 'release-lookup'), '');
      await openCanvas();
      await until('the result on g1', async () => {
        const d = await nodeData('g1');
        return d?.status === 'succeeded' && d.localPath ? d : null;
      }, 30000);
      await badge('已完成');
      const run = await finishedRun(home);
      assertEqual(stepStates(run), { h1: 'succeeded', g1: 'succeeded', g2: 'succeeded' }, 'every step succeeded');
      const posts = allRequests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks');
      assertEqual(posts.length, 2, 'one submission per step');
      const keys = posts.map((r) => r.headers['idempotency-key']);
      assertEqual(new Set(keys).size, 2, 'each key submitted once');
    },
  );

  await run(
    'workflow: a definite refusal (422) frees the node with its reason, fails the step and drops its key; continuing submits it again under a new key and the run ends',
    script({ 'POST /v1/tasks': [{ status: 422, body: { error: { code: 'VALIDATION_ERROR', message: '参数不合法' } } }, accepted(T1), accepted(T2)] }),
    async ({ home, open, start, summary, badge, page, fake, nodeData }) => {
      await open();
      await start();
      await badge('部分未完成');
      await summary().locator('.cws-row[data-state="failed"]', { hasText: 'g1' }).waitFor();
      await summary().locator('.cws-row[data-state="blocked"]', { hasText: 'g2' }).waitFor();
      const data = await nodeData('g1');
      assertEqual(data.status, 'idle', 'the refused node is idle');
      assert(/^第 1 张：/.test(data.errorText ?? ''), `the node's reason: ${data.errorText}`);
      assertEqual(data.deliveryKeys ?? [], [], 'the refused key left the node');
      await until('no key left in doubt on disk', async () => (readWorkspace(home).unconfirmedKeys ?? []).length === 0, 20000);
      await page().getByRole('button', { name: '继续未完成工作流' }).click();
      await badge('已完成');
      const keys = keysSubmittedOnce(fake());
      assertEqual(keys.length, 3, 'the refused submission, its retry and the second step');
      await until('the finished run on disk', async () => {
        const r = storedRun(home);
        return r?.finishedAt !== undefined && r.steps.every((s) => s.state === 'succeeded');
      }, 20000);
    },
  );

  for (const [label, reply] of [
    ['a 500', { status: 500, body: { error: { code: 'INTERNAL', message: 'boom' } } }],
    ['an unreadable answer', { status: 201, body: 'not json', headers: { 'Content-Type': 'application/json' } }],
  ]) {
    await run(
      `workflow: ${label} to a submission is a doubt: once the lookup finds nothing the step ends unknown with its key kept, and the run finishes`,
      script({ 'POST /v1/tasks': [reply] }),
      async ({ home, open, start, summary, badge, fake }) => {
        await open();
        await start();
        await badge('待确认');
        await summary().locator('.cws-row[data-state="unknown"]', { hasText: 'g1' }).waitFor();
        await summary().locator('.cws-row[data-state="blocked"]', { hasText: 'g2' }).waitFor();
        await until('the finished run on disk', async () => storedRun(home)?.finishedAt !== undefined, 20000);
        assert((readWorkspace(home).unconfirmedKeys ?? []).some((e) => e.nodeId === 'g1'), 'the key stays recorded');
        assertEqual(submissions(fake()).length, 1, 'nothing sent again');
      },
    );
  }

  await runWithHome(
    'workflow: a stop ends a step that only awaits the lookup of its doubtful submission as unknown, and the run finishes',
    (home) => script({
      'POST /v1/tasks': [{ status: 500, body: { error: { code: 'INTERNAL', message: 'boom' } } }],
      'POST /v1/tasks/lookup': [{ ...ok({ items: [] }), waitForFile: path.join(home, 'release-lookup') }],
    }),
    async ({ home, open, start, summary, badge, fake, page }) => {
      await open();
      await start();
      await until('the step awaiting the lookup', async () =>
        page().evaluate(() => globalThis.__lumidraProjects.current()?.workflowSession?.run?.steps.some((s) => s.id === 'g1' && s.state === 'running' && s.phase === '正在核对原任务')), 30000);
      // The notices lie over the summary's buttons.
      while ((await page().locator('.toast-close').count()) > 0) await page().locator('.toast-close').first().click();
      await summary().getByRole('button', { name: '停止后续运行' }).click();
      await badge('待确认');
      const run = await finishedRun(home);
      assertEqual(stepStates(run), { h1: 'succeeded', g1: 'unknown', g2: 'stopped' }, 'the stored steps after the stop');
      assert((readWorkspace(home).unconfirmedKeys ?? []).some((e) => e.nodeId === 'g1'), 'the key stays recorded');
      assertEqual(submissions(fake()).length, 1, 'nothing sent again');
      fs.writeFileSync(path.join(home, 'release-lookup'), '');
    },
  );

  if (!lockable()) {
    runner.skip('workflow: a project folder that cannot be written holds back the next submission', 'a folder cannot be made unwritable here');
    return;
  }
  await run(
    'workflow: a project folder that cannot be written mid-run holds back the next submission with the notice, and the run goes on once it can',
    script({ [`GET /v1/tasks/${T1}`]: [ok(detail(T1, 'running')), ok(detail(T1, 'running')), ok(detail(T1, 'succeeded'))] }),
    async ({ home, open, start, finished, summary, lock, nodeData, fake }) => {
      await open();
      await start();
      await until('the first generation accepted and saved', async () => storedNode(home, 'g1')?.data.taskId === T1, 20000);
      lock(true);
      await page_notice(summary, '项目保存失败，工作流等待保存恢复后继续');
      await until('the first result on its node', async () => (await nodeData('g1'))?.localPath, 30000);
      await summary().locator('.cws-row[data-state="waiting"]', { hasText: 'g2' }).waitFor();
      assertEqual(submissions(fake()).length, 1, 'no submission while the project cannot be saved');
      lock(false);
      await finished();
    },
  );
}

/** A notice of the page (errors stay until closed). */
async function page_notice(summary, text) {
  await summary().page().locator('.toast', { hasText: text }).first().waitFor({ timeout: 30000 });
}
