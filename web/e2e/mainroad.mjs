// The creation loop in the browser against the real test host and the fake
// gateway: a brief, a standard, a model and a reference become two images in
// the output folder and two history records; and exactly once under faults
// (a dropped submission reply; the host killed right after the submission).
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { assert, assertEqual, findExecutable, launchBrowser } from './harness.mjs';
import { openApp, startFakeGateway, startTestHost, testPost, until } from './testhost.mjs';

const RED_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAIAAAAuKetIAAAAY0lEQVR4nO3PQQkAMAzAwMqpfxWTNRF7HINABFzm7H7dcEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAWPXY+gIMS2lVboAAAAAElFTkSuQmCC';
const BLUE_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGPQ0DhBU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULABnrYD1Ls2MgAAAAAElFTkSuQmCC';
const TASK_A = '5f1e8c9a-2b3d-4c5e-8f70-a1b2c3d4e5f6';
const TASK_B = '6a2f9d0b-3c4e-4d6f-9a81-b2c3d4e5f6a7';
// The page's UUID source gives these first, so the fake's lookup reply can name the keys.
const KEYS = ['1d7c3a52-8e4b-4f61-9a27-3c5d7e9f1b2a', '2e8d4b63-9f5c-4a72-8b38-4d6e8fa02c3b'];

const catalog = {
  maintenance: { enabled: false, message: '' },
  flags: { brainPrompt: true, visionDescribe: true, imageGenerate: true, multimodalPromptAuthor: false },
  models: [
    {
      id: 'img-a',
      name: '图像 A',
      shortName: '图像 A',
      mediaType: 'image',
      status: 'enabled',
      aspects: ['1:1', '3:4'],
      imageSizes: ['1K', '2K'],
      prices: [{ quality: '2k', credits: 10 }],
      capabilities: { supportsImageReferences: true, maxImageReferences: 4 },
    },
  ],
};

const detail = (id, status, key, index = 0, png = 'x') => ({
  id,
  status,
  model: 'img-a',
  prompt: '红色椅子',
  mediaType: 'image',
  idempotencyKey: key,
  items: status === 'succeeded' ? [{ index, status: 'succeeded', resultUrl: `https://dl.example.net/${id}/${png}` }] : [],
  reservedCents: 10,
  createdAt: '2026-06-01T00:00:00Z',
  completedAt: status === 'succeeded' ? '2026-06-01T00:00:08Z' : null,
});

function baseScript() {
  return {
    'GET /v1/balance': [{ status: 200, body: { balanceCredits: 100000 } }],
    'GET /v1/capabilities': [{ status: 200, body: { operations: { brainPrompt: true, visionDescribe: true, imageGenerate: true } } }],
    'GET /v1/catalog': [{ status: 200, body: catalog }],
    'POST /v1/brain/prompt': [{ status: 200, body: { prompt: '一把红色的椅子，白底，商业摄影', negative: 'lowres' } }],
    'POST /v1/tasks/lookup': [{ status: 200, body: { items: [] } }],
    [`GET /v1/tasks/${TASK_A}/items/0/image`]: [{ status: 200, bodyBase64: RED_PNG, headers: { 'Content-Type': 'image/png' } }],
    [`GET /v1/tasks/${TASK_B}/items/0/image`]: [{ status: 200, bodyBase64: BLUE_PNG, headers: { 'Content-Type': 'image/png' } }],
  };
}

const listOf = (...tasks) => ({ status: 200, body: { items: tasks.map(([id, status]) => ({ id, status, model: 'img-a', createdAt: '2026-06-01T00:00:00Z' })) } });

function prepareHome(home) {
  const out = path.join(home, 'out');
  fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
  fs.writeFileSync(path.join(home, '.lumidra', 'config.json'), JSON.stringify({ output_dir: out }));
  fs.writeFileSync(path.join(home, 'reference.png'), Buffer.from(RED_PNG, 'base64'));
}

const workspaceOf = (home) => JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'workspace.json'), 'utf8'));
const submissions = (fake) => fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks');

function keysSubmittedOnce(fake) {
  const keys = submissions(fake).map((r) => r.headers['idempotency-key']);
  assertEqual(keys.length, new Set(keys).size, `each key submitted once (${keys.join(', ')})`);
  for (const r of submissions(fake)) assertEqual(r.keyInWatchedFile, true, `"workspace.json" listed ${r.headers['idempotency-key']} before the submission`);
  return keys;
}

async function fixedKeys(page) {
  await page.addInitScript((keys) => {
    const original = crypto.randomUUID.bind(crypto);
    const queue = [...keys];
    crypto.randomUUID = () => queue.shift() ?? original();
  }, KEYS);
}

async function historyRecords(home, count) {
  return until(`${count} history records in "workspace.json"`, () => {
    try {
      const history = workspaceOf(home).history ?? [];
      return history.filter((r) => r.status === 'done' && (r.results ?? []).every((x) => x.localPath)).length >= count ? history : null;
    } catch {
      return null;
    }
  }, 30000);
}

/** Manual mode, one image, the prompt typed: the fault tests' short road. */
async function generateOne(page) {
  await page.getByRole('radio', { name: '经典生图' }).click();
  await page.getByPlaceholder('输入要提交给生图模型的完整提示词。').fill('红色椅子');
  await page.getByRole('button', { name: '开始生成' }).click();
}

export async function mainRoadSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!binary || !gateway) {
    runner.skip('the creation loop', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }
  {
    const probe = startTestHost(binary, []);
    try {
      const host = await probe.ready;
      const answer = await (await fetch(`${host.url}/invoke/submit_task`, { method: 'POST', headers: { 'X-Lumidra-Key': host.key }, body: '{}' })).json();
      if (/not found/.test(String(answer.error ?? ''))) {
        runner.skip('the creation loop', 'the shell does not answer submit_task yet');
        return;
      }
    } finally {
      await probe.stop();
    }
  }

  const run = async (name, script, body) =>
    runner.test(name, async () => {
      let started = null;
      let fake = null;
      const browsers = [];
      let lastPage = null;
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-mainroad-'));
      try {
        prepareHome(home);
        fake = startFakeGateway(gateway, script, ['--watch-file', path.join(home, '.lumidra', 'workspace.json')]);
        const { port } = await fake.ready;
        const args = ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca];
        const open = async () => {
          started = startTestHost(binary, args, undefined, { home });
          const host = await started.ready;
          const app = await openApp(host, { before: fixedKeys });
          browsers.push(app.browser);
          lastPage = app.page;
          return { host, page: app.page };
        };
        await body({ home, fake, open, kill: () => started.stop('SIGKILL') });
      } catch (error) {
        const notices = await lastPage?.locator('.toast').allTextContents().catch(() => []);
        const seen = fake ? fake.requests().map((r) => `${r.method} ${r.path}`).join(', ') : '';
        throw new Error(`${error?.message ?? error}\n     notices: ${JSON.stringify(notices)}\n     gateway saw: ${seen}`);
      } finally {
        for (const b of browsers) await b.close();
        await started?.stop();
        await fake?.stop();
        fs.rmSync(home, { recursive: true, force: true });
      }
    });

  await run(
    'the creation loop: brief, standard, model, reference, two images into the output folder, the history and the viewer',
    {
      ...baseScript(),
      'POST /v1/tasks': [
        { status: 201, body: { taskId: TASK_A, status: 'queued', reservedCents: 10, createdAt: '2026-06-01T00:00:00Z' } },
        { status: 201, body: { taskId: TASK_B, status: 'queued', reservedCents: 10, createdAt: '2026-06-01T00:00:00Z' } },
      ],
      'GET /v1/tasks': [listOf(), listOf(), listOf([TASK_A, 'running'], [TASK_B, 'queued']), listOf([TASK_A, 'running'], [TASK_B, 'running']), listOf([TASK_A, 'succeeded'], [TASK_B, 'succeeded'])],
      [`GET /v1/tasks/${TASK_A}`]: [{ status: 200, body: detail(TASK_A, 'running', KEYS[0]) }, { status: 200, body: detail(TASK_A, 'succeeded', KEYS[0]) }],
      [`GET /v1/tasks/${TASK_B}`]: [{ status: 200, body: detail(TASK_B, 'running', KEYS[1]) }, { status: 200, body: detail(TASK_B, 'succeeded', KEYS[1]) }],
    },
    async ({ home, fake, open }) => {
      const { host, page } = await open();
      await page.getByPlaceholder('描述想生成什么、需要保留或改变什么，以及图片用途。').fill('一把红色的椅子，用于电商主图');
      await page.getByRole('button', { name: '立即帮写' }).click();
      await page.locator('.toast', { hasText: '提示词已生成，可以继续修改。' }).waitFor({ timeout: 20000 });
      await page.getByRole('button', { name: '使用规范' }).click();
      const standards = page.getByRole('listbox').getByRole('option');
      await standards.first().waitFor();
      // The first option is "不使用规范": take the first standard when there is one.
      await standards.nth((await standards.count()) > 1 ? 1 : 0).click();
      await page.getByRole('button', { name: '生图模型' }).click();
      await page.getByRole('listbox').getByRole('option', { name: '图像 A' }).click();
      await testPost(host, '/__test__/dialog-answers', [[path.join(home, 'reference.png')]]);
      await page.getByRole('button', { name: '从电脑添加参考图' }).click();
      await page.locator('.toast', { hasText: '1 张参考素材已保存到本地工作区。' }).waitFor({ timeout: 20000 });
      // The reference serves prompt writing only; sending it to the model is the media pipeline's test.
      await page.getByRole('checkbox', { name: '同时上传给生图模型' }).uncheck();
      await page.getByRole('button', { name: '增加数量' }).click();
      await page.getByRole('button', { name: '开始生成' }).click();
      await page.locator('.toast', { hasText: '2 个任务已提交，正在排队生成…' }).waitFor({ timeout: 20000 });
      await page.locator('.create-task-card[data-status="running"]').first().waitFor({ timeout: 20000 });
      const history = await historyRecords(home, 2);
      assertEqual(history.map((r) => r.sourceTaskId).sort(), [TASK_A, TASK_B].sort(), 'history task ids');
      const out = path.join(home, 'out');
      for (const r of history) {
        assert(r.results[0].localPath.startsWith(out + path.sep), `result in the output folder: ${r.results[0].localPath}`);
        assert(fs.existsSync(r.results[0].localPath), `result file exists: ${r.results[0].localPath}`);
        assertEqual(r.generation?.useReferenceImages, false, 'the snapshot records the send option');
      }
      assertEqual(fs.readdirSync(out).length, 2, 'files in the output folder');
      const ws = workspaceOf(home);
      assertEqual(ws.unconfirmedKeys, [], 'no unconfirmed key left');
      const keys = keysSubmittedOnce(fake);
      assertEqual(keys.length, 2, 'two keys submitted');
      assertEqual(submissions(fake)[0].body.images, [], 'no reference image sent');
      await page.getByRole('button', { name: '放大查看任务 1' }).click();
      const viewer = page.getByRole('dialog');
      await viewer.locator('.proofing-viewer-title', { hasText: '任务 1 · img-a' }).waitFor({ timeout: 10000 });
      await until('the picture in the viewer', () => viewer.locator('img.proofing-image').evaluate((img) => img.complete && img.naturalWidth > 0));
      await page.screenshot({ path: path.join(runner.artifacts, 'creation-loop.png') });
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });
    },
  );

  await run(
    'exactly once: the submission reply is dropped; the lookup finds the task and the result reaches the history',
    {
      ...baseScript(),
      'POST /v1/tasks': [{ drop: true }, { status: 500, body: { error: { code: 'UNEXPECTED', message: 'second submission' } } }],
      'POST /v1/tasks/lookup': [{ status: 200, body: { items: KEYS.map((key) => detail(TASK_A, 'running', key)) } }],
      // Nothing listed before the page submits: the start-up takes listed tasks up on its own.
      'GET /v1/tasks': [listOf(), listOf(), listOf([TASK_A, 'running']), listOf([TASK_A, 'succeeded'])],
      [`GET /v1/tasks/${TASK_A}`]: [{ status: 200, body: detail(TASK_A, 'succeeded', KEYS[0]) }],
    },
    async ({ home, fake, open }) => {
      const { page } = await open();
      await generateOne(page);
      const history = await historyRecords(home, 1);
      assertEqual(history[0].sourceTaskId, TASK_A, 'the looked-up task is recorded');
      const [key] = keysSubmittedOnce(fake);
      assertEqual(submissions(fake).length, 1, 'one submission');
      assert(fake.requests().some((r) => r.path === '/v1/tasks/lookup' && (r.body.keys ?? []).includes(key)), 'the lost key was looked up');
      await until('no unconfirmed key left', () => workspaceOf(home).unconfirmedKeys.length === 0);
    },
  );

  await run(
    'exactly once: the host is killed right after the submission; started again, the page finds the task by its key',
    {
      ...baseScript(),
      'POST /v1/tasks': [{ status: 201, delayMs: 4000, body: { taskId: TASK_A, status: 'queued' } }],
      'POST /v1/tasks/lookup': [{ status: 200, body: { items: KEYS.map((key) => detail(TASK_A, 'running', key)) } }],
      // Nothing listed before the page submits: the start-up takes listed tasks up on its own.
      'GET /v1/tasks': [listOf(), listOf(), listOf([TASK_A, 'running']), listOf([TASK_A, 'succeeded'])],
      [`GET /v1/tasks/${TASK_A}`]: [{ status: 200, body: detail(TASK_A, 'succeeded', KEYS[0]) }],
    },
    async ({ home, fake, open, kill }) => {
      const first = await open();
      await generateOne(first.page);
      await until('the submission at the fake', () => submissions(fake).length === 1);
      await kill();
      const onDisk = workspaceOf(home).unconfirmedKeys.map((e) => e.key);
      assertEqual(onDisk, [submissions(fake)[0].headers['idempotency-key']], 'the submitted key is unconfirmed on disk');
      await first.page.close();
      await open();
      const history = await historyRecords(home, 1);
      assertEqual(history[0].sourceTaskId, TASK_A, 'the looked-up task is recorded');
      assertEqual(keysSubmittedOnce(fake), onDisk, 'submitted keys');
      await until('no unconfirmed key left', () => workspaceOf(home).unconfirmedKeys.length === 0);
    },
  );
}
