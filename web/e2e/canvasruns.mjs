// Running canvas nodes against the test host and the fake gateway: an image
// generation node run from its button lands its result on the node and in
// the history; two more run as a batch after its confirmation, followed by
// their batch panel; a batch of help-write nodes whose last request is unknown runs
// after its confirmation and its batch panel follows it; the reset clears the
// run state and keeps the results. A video submission left in doubt says so
// and is not sent again.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { IMAGE_CATALOG, readWorkspace, seedCanvasHome } from './seed.mjs';
import { openApp, startFakeGateway, startTestHost, testPost, until, windowState } from './testhost.mjs';

const RED_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAIAAAAuKetIAAAAY0lEQVR4nO3PQQkAMAzAwMqpfxWTNRF7HINABFzm7H7dcEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAWPXY+gIMS2lVboAAAAAElFTkSuQmCC';
const TASK = '7b3e0f1c-4d5e-4e70-8b92-c3d4e5f6a7b8';
const BATCH = ['8c4f1a2d-5e6f-4a81-9ca3-d4e5f6a7b8c9', '9d5a2b3e-6f7a-4b92-8db4-e5f6a7b8c9d0'];

const succeededTask = (id) => ({
  id, status: 'succeeded', model: 'img-a', prompt: '红色椅子', mediaType: 'image',
  items: [{ index: 0, status: 'succeeded', resultUrl: `https://dl.example.net/${id}/x` }],
  reservedCents: 10, createdAt: '2026-06-01T00:00:00Z', completedAt: '2026-06-01T00:00:05Z',
});
const listed = (ids) => ({ status: 200, body: { items: ids.map((id) => ({ id, status: 'succeeded', model: 'img-a', createdAt: '2026-06-01T00:00:00Z' })) } });
const accepted = (taskId) => ({ status: 201, body: { taskId, status: 'queued', reservedCents: 10, createdAt: '2026-06-01T00:00:00Z' } });
const script = {
  'GET /v1/balance': [{ status: 200, body: { balanceCredits: 100000 } }],
  'GET /v1/capabilities': [{ status: 200, body: { operations: { brainPrompt: true, visionDescribe: true, imageGenerate: true } } }],
  'GET /v1/catalog': [{ status: 200, body: IMAGE_CATALOG }],
  'POST /v1/tasks': [accepted(TASK), ...BATCH.map(accepted)],
  'POST /v1/tasks/lookup': [{ status: 200, body: { items: [] } }],
  // Listed only once submitted: the start-up resume sees an empty list.
  'GET /v1/tasks': [listed([]), listed([TASK, ...BATCH])],
  ...Object.fromEntries(
    [TASK, ...BATCH].flatMap((id) => [
      [`GET /v1/tasks/${id}`, [{ status: 200, body: succeededTask(id) }]],
      [`GET /v1/tasks/${id}/items/0/image`, [{ status: 200, bodyBase64: RED_PNG, headers: { 'Content-Type': 'image/png' } }]],
    ]),
  ),
  'POST /v1/vision/describe': [{ status: 200, body: { analysis: '一张红色的图' } }],
  'POST /v1/brain/prompt': [{ status: 200, body: { prompt: '白底红色椅子，商业摄影', negative: 'lowres' } }],
};

const edge = (source, target, kind) => ({ id: `${source}-${target}`, source, target, sourceHandle: 'out', targetHandle: 'in', type: 'reference', data: { kind } });

/** A fresh home with the fake gateway scripted by `scripted`, the app open on a new project's canvas; all end after `body`. */
async function withCanvasApp({ binary, gateway }, scripted, projectName, body) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-canvasruns-'));
  let fake = null;
  let started = null;
  let browser = null;
  let page = null;
  try {
    const out = seedCanvasHome(home, RED_PNG);
    fake = startFakeGateway(gateway, scripted);
    const { port } = await fake.ready;
    started = startTestHost(binary, ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca], undefined, { home });
    const host = await started.ready;
    ({ browser, page } = await openApp(host, { before: (p) => p.addInitScript(() => (globalThis.__LUMIDRA_AUTOSAVE_MS = 300)) }));
    await page.locator('.sidebar-item[data-page="projects"]').click();
    await page.getByRole('button', { name: '新建项目' }).first().click();
    await page.getByRole('textbox', { name: '项目名称' }).fill(projectName);
    await page.getByRole('button', { name: '创建并打开' }).click();
    await page.locator('.react-flow__pane').waitFor();
    await body({ home, out, host, page, fake });
  } catch (error) {
    const notices = await page?.locator('.toast').allTextContents().catch(() => []);
    const seen = fake ? fake.requests().map((r) => `${r.method} ${r.path}`).join(', ') : '';
    throw new Error(`${error?.message ?? error}\n     notices: ${JSON.stringify(notices)}\n     gateway saw: ${seen}`);
  } finally {
    await browser?.close();
    await started?.stop();
    await fake?.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

export async function canvasRunsSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!binary || !gateway) {
    runner.skip('canvas runs', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }
  await runner.test('canvas runs: an image node generated from its button, image and help-write batches after their confirmations with their panels, and the reset', () =>
    withCanvasApp({ binary, gateway }, script, '运行画布', async ({ home, out, host, page, fake }) => {
      const toast = (text) => page.locator('.toast', { hasText: text }).first().waitFor({ timeout: 20000 });
      const nodesNow = () => page.evaluate(() => globalThis.__lumidraProjects.current().nodes.map((n) => ({ id: n.id, data: n.data })));
      const nodeData = async (id) => (await nodesNow()).find((n) => n.id === id)?.data;


      // An image generation node with a prompt, run from its own button.
      await page.evaluate(() =>
        globalThis.__lumidraProjects.current().setNodes((nodes) => [
          ...nodes,
          { id: 'g1', type: 'generate', position: { x: 0, y: 0 }, data: { prompt: '红色椅子', model: 'img-a', aspect: '1:1', resolution: '2K', count: 1 } },
        ]),
      );
      // Its run button sits in the composer dock, which opens on selecting the node.
      await page.locator('[data-node-id="g1"]').click({ position: { x: 24, y: 8 } });
      const run = page.getByRole('region', { name: '图片创作坞' }).getByRole('button', { name: '生成图片' });
      await run.waitFor();
      await until('the run button enabled', async () => run.isEnabled(), 15000);
      await run.click();
      await toast('1 个任务已提交，正在排队生成…');
      const result = await until('the result on the node', async () => {
        const data = await nodeData('g1');
        return data?.status === 'succeeded' && data.localPath ? data : null;
      }, 30000);
      assert(result.localPath.startsWith(out), `the result under the output folder: ${result.localPath}`);
      const record = await until('the history record of the canvas task', async () => (readWorkspace(home).history ?? []).find((r) => r.sourceTaskId === TASK && r.status === 'done'), 20000);
      assert(record.projectId, 'the record names its project');
      assertEqual(fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks').length, 1, 'one submission');

      // Two more image nodes run as a batch after its confirmation; the batch panel follows them to the end.
      await page.evaluate(() =>
        globalThis.__lumidraProjects.current().setNodes((nodes) => [
          ...nodes.map((n) => ({ ...n, selected: false })),
          ...['g2', 'g3'].map((id, i) => ({
            id, type: 'generate', position: { x: 400 * (i + 1), y: 0 }, selected: true,
            data: { prompt: `红色椅子 ${i + 2}`, model: 'img-a', aspect: '1:1', resolution: '2K', count: 1 },
          })),
        ]),
      );
      await page.locator('[data-node-id="g3"]').waitFor();
      await testPost(host, '/__test__/dialog-answers', [true]);
      await page.getByRole('button', { name: /运行生图 2\/2/ }).click();
      await toast('2 个生图节点已进入队列。');
      const generatePanel = page.locator('.canvas-batch-feedback', { hasText: '生图 · 2 个节点' });
      await generatePanel.locator('.canvas-float__badge', { hasText: '已结束' }).waitFor({ timeout: 30000 });
      assertEqual(await generatePanel.locator('.canvas-batch-counts span:has-text("完成") b').textContent(), '2', 'both images finished');
      assertEqual(fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks').length, 3, 'one submission per image');
      await generatePanel.getByRole('button', { name: '收起本批次状态' }).click();
      await generatePanel.waitFor({ state: 'detached' });

      // Two help-write nodes whose last request is unknown: the retry asks first, then both run as one batch.
      await page.evaluate((ref) =>
        globalThis.__lumidraProjects.current().setNodes((nodes) => [
          ...nodes.map((n) => ({ ...n, selected: false })),
          { id: 'p1', type: 'image', position: { x: 0, y: 400 }, data: { localPath: ref } },
          { id: 's1', type: 'standard', position: { x: 360, y: 400 }, data: { standardId: 'std-e2e' } },
          { id: 'h1', type: 'helpwrite', position: { x: 720, y: 300 }, selected: true, data: { status: 'unknown', prompt: '旧的一', errorText: '结果未知' } },
          { id: 'h2', type: 'helpwrite', position: { x: 720, y: 600 }, selected: true, data: { status: 'unknown', prompt: '旧的二', errorText: '结果未知' } },
        ]),
        path.join(out, 'ref.png'),
      );
      await page.evaluate((edges) => globalThis.__lumidraProjects.current().setEdges((list) => [...list, ...edges]), [
        edge('p1', 's1', 'image_input'), edge('s1', 'h1', 'standard_context'), edge('s1', 'h2', 'standard_context'),
      ]);
      await page.locator('[data-node-id="h2"]').waitFor();
      await testPost(host, '/__test__/dialog-answers', [true]);
      await page.locator('[data-node-id="h1"]').click({ button: 'right' });
      await page.getByText('确认并重试未知结果…').first().click();
      await toast('2 个帮写节点已进入队列。');
      const panel = page.locator('.canvas-batch-feedback');
      await panel.getByText('帮写 · 2 个节点').waitFor({ timeout: 20000 });
      await panel.locator('.canvas-float__badge', { hasText: '已结束' }).waitFor({ timeout: 20000 });
      await panel.locator('.canvas-batch-counts').getByText('完成').waitFor();
      assertEqual(await panel.locator('.canvas-batch-counts span:has-text("完成") b').textContent(), '2', 'both finished');
      for (const id of ['h1', 'h2']) assertEqual((await nodeData(id)).prompt, '白底红色椅子，商业摄影', `the prompt written into ${id}`);
      const window = await windowState(host);
      assert(window.dialogRequests.some((d) => JSON.stringify(d.args).includes('确认重试帮写')), 'the confirmation was asked');

      // The reset forgets run states and task links, keeps the finished result and reaches the disk.
      await page.getByRole('button', { name: '重置节点状态' }).click();
      await toast('节点报错和运行状态已重置，可以重新运行。');
      await panel.waitFor({ state: 'detached' });
      const stored = await until('the reset project on disk', async () => {
        const root = path.join(home, '.lumidra', 'projects');
        for (const dir of fs.readdirSync(root)) {
          const file = path.join(root, dir, 'project.json');
          if (!fs.existsSync(file)) continue;
          const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
          const g = doc.canvas.nodes.find((n) => n.id === 'g1');
          if (g?.data.rerunBoundary === true && (doc.canvas.taskLinks ?? []).length === 0) return doc;
        }
        return null;
      }, 15000);
      const g = stored.canvas.nodes.find((n) => n.id === 'g1');
      assertEqual([g.data.status, g.data.localPath], ['succeeded', result.localPath], 'the image node keeps its result');
      assertEqual(stored.canvas.nodes.find((n) => n.id === 'h1').data.status, 'succeeded', 'a written help-write node stays succeeded');
    }));
  await runner.test('canvas runs: a video submission whose answer is unreadable says its result awaits confirmation, keeps its key for the lookup and holds back another submission', () => {
    const VIDEO_MODEL = {
      id: 'vm', name: '视频 A', shortName: '视频 A', mediaType: 'video', status: 'enabled',
      capabilities: { supportedMethods: ['text'], supportsTextToVideo: true, aspectRatios: ['16:9'], resolutions: ['720p'], durationsSeconds: [5] },
      prices: [{ quality: '720p:5', credits: 50 }],
    };
    const scripted = {
      ...script,
      'GET /v1/catalog': [{ status: 200, body: { ...IMAGE_CATALOG, models: [...IMAGE_CATALOG.models, VIDEO_MODEL] } }],
      // The gateway's answer is lost in a proxy error: the task may exist.
      'POST /v1/tasks': [{ status: 502, body: '<html>Bad Gateway</html>', headers: { 'Content-Type': 'text/html' } }],
      'GET /v1/tasks': [listed([])],
    };
    return withCanvasApp({ binary, gateway }, scripted, '视频', async ({ home, page, fake }) => {
      await page.evaluate(() =>
        globalThis.__lumidraProjects.current().setNodes((nodes) => [
          ...nodes,
          { id: 'v1', type: 'video', position: { x: 0, y: 0 }, data: { model: 'vm', prompt: '跑步的人', aspect: '16:9', resolution: '720p', durationSeconds: 5 } },
        ]),
      );
      await page.locator('[data-node-id="v1"]').click({ position: { x: 24, y: 8 } });
      const generate = page.getByRole('region', { name: '视频创作坞' }).getByRole('button', { name: '生成', exact: true });
      await until('the generate button enabled', async () => (await generate.count()) > 0 && generate.isEnabled(), 15000);
      await generate.click();
      await page.locator('.toast', { hasText: '上次提交结果待确认，请查询原任务。' }).first().waitFor({ timeout: 20000 });
      await page.locator('[data-node-id="v1"]').getByText('结果待确认').first().waitFor();
      assertEqual((await page.locator('.toast').allTextContents()).filter((t) => t.includes('失败')), [], 'nothing says it failed');
      const held = await until('the node in doubt on disk with its key kept', async () => {
        const root = path.join(home, '.lumidra', 'projects');
        for (const dir of fs.readdirSync(root)) {
          const file = path.join(root, dir, 'project.json');
          const v1 = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')).canvas.nodes.find((n) => n.id === 'v1') : null;
          const keys = readWorkspace(home).unconfirmedKeys ?? [];
          if (v1?.data.status === 'pending_confirmation' && keys.length === 1) return { v1, keys };
        }
        return null;
      }, 20000);
      assertEqual(held.v1.data.phase, 'pending_confirmation', 'its phase');
      assertEqual(held.keys[0].key, fake.requests().find((r) => r.method === 'POST' && r.path === '/v1/tasks').headers['idempotency-key'], 'the key sent is the one kept');
      const heldBack = page.getByRole('region', { name: '视频创作坞' }).locator('.canvas-composer__run');
      assertEqual([await heldBack.textContent(), await heldBack.isDisabled()], ['结果待确认', true], 'generate is held back while the result awaits confirmation');
      assertEqual(fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks').length, 1, 'one submission');
    });
  });
}
