// The landed pages as a new user meets them, against the test host: the
// create page's controls, a first result without Eagle, the task banner's
// lane, the history filter bar, long texts and the zoom label's contrast.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { assert, assertEqual, findExecutable, unstyledControls } from './harness.mjs';
import { IMAGE_CATALOG, readWorkspace, SEEDED_STANDARD, seedCanvasHome, seedWorkspace } from './seed.mjs';
import { openApp, startFakeGateway, startTestHost, testPost, until, withHostApp } from './testhost.mjs';

const RED_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAIAAAAuKetIAAAAY0lEQVR4nO3PQQkAMAzAwMqpfxWTNRF7HINABFzm7H7dcEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAWPXY+gIMS2lVboAAAAAElFTkSuQmCC';
const TASK_A = '5f1e8c9a-2b3d-4c5e-8f70-a1b2c3d4e5f6';
const TASK_B = '6a2f9d0b-3c4e-4d6f-9a81-b2c3d4e5f6a7';

const catalog = {
  maintenance: { enabled: false, message: '' },
  flags: { brainPrompt: true, visionDescribe: true, imageGenerate: true, multimodalPromptAuthor: false },
  models: [{ id: 'img-a', name: '图像 A', shortName: '图像 A', mediaType: 'image', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 10 }], capabilities: { supportsImageReferences: true, maxImageReferences: 4 } }],
};

const detail = (id, status) => ({
  id,
  status,
  model: 'img-a',
  prompt: '红色椅子',
  mediaType: 'image',
  items: status === 'succeeded' ? [{ index: 0, status: 'succeeded', resultUrl: `https://dl.example.net/${id}/0.png` }] : status === 'failed' ? [{ index: 0, status: 'failed', failureReason: 'UPSTREAM_ERROR' }] : [],
  createdAt: '2026-06-01T00:00:00Z',
  completedAt: status === 'running' ? null : '2026-06-01T00:00:08Z',
});
const listOf = (...tasks) => ({ status: 200, body: { items: tasks.map(([id, status]) => ({ id, status, model: 'img-a', createdAt: '2026-06-01T00:00:00Z' })) } });

/** Two images asked for: the first succeeds, the second fails, so the banner stays until closed. */
const gatewayScript = {
  'GET /v1/balance': [{ status: 200, body: { balanceCredits: 100000 } }],
  'GET /v1/capabilities': [{ status: 200, body: { operations: { brainPrompt: true, visionDescribe: true, imageGenerate: true } } }],
  'GET /v1/catalog': [{ status: 200, body: catalog }],
  'POST /v1/tasks/lookup': [{ status: 200, body: { items: [] } }],
  'POST /v1/tasks': [
    { status: 201, body: { taskId: TASK_A, status: 'queued', createdAt: '2026-06-01T00:00:00Z' } },
    { status: 201, body: { taskId: TASK_B, status: 'queued', createdAt: '2026-06-01T00:00:00Z' } },
  ],
  'GET /v1/tasks': [listOf(), listOf(), listOf([TASK_A, 'running'], [TASK_B, 'running']), listOf([TASK_A, 'succeeded'], [TASK_B, 'failed'])],
  [`GET /v1/tasks/${TASK_A}`]: [{ status: 200, body: detail(TASK_A, 'running') }, { status: 200, body: detail(TASK_A, 'succeeded') }],
  [`GET /v1/tasks/${TASK_B}`]: [{ status: 200, body: detail(TASK_B, 'running') }, { status: 200, body: detail(TASK_B, 'failed') }],
  [`GET /v1/tasks/${TASK_A}/items/0/image`]: [{ status: 200, bodyBase64: RED_PNG, headers: { 'Content-Type': 'image/png' } }],
};

/** The WCAG contrast of two sRGB colours. */
function contrast(a, b) {
  const lum = ([r, g, b]) => {
    const c = [r, g, b].map((v) => {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * c[0] + 0.7152 * c[1] + 0.0722 * c[2];
  };
  const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p);
  return (x + 0.05) / (y + 0.05);
}

const parseColour = (text) => {
  const [r, g, b, a = 1] = (text.match(/[\d.]+/g) ?? []).map(Number);
  return { rgb: [r, g, b], alpha: a };
};
const over = (top, under) => top.rgb.map((v, i) => v * top.alpha + under[i] * (1 - top.alpha));

/** Rectangles of the visible buttons outside `exclude` that `box` overlaps. */
async function buttonsUnder(page, box, exclude) {
  return page.evaluate(
    ({ box, exclude }) =>
      [...document.querySelectorAll('button')]
        .filter((b) => !b.closest(exclude))
        .map((b) => ({ name: b.getAttribute('aria-label') || b.textContent.trim(), r: b.getBoundingClientRect() }))
        .filter(({ r }) => r.width > 0 && r.height > 0)
        .filter(({ r }) => r.left < box.x + box.width && r.right > box.x && r.top < box.y + box.height && r.bottom > box.y)
        .map(({ name }) => name),
    { box, exclude },
  );
}

/** Adds to `seen` the controls the page draws in the browser's own look, each with where it was met. */
async function collectUnstyled(page, where, seen) {
  for (const line of await unstyledControls(page)) seen.add(`${where} · ${line}`);
}

/** Whether a bar's children share one row: each starts above where every other ends. */
const oneRow = (locator) =>
  locator.evaluate((el) => {
    const boxes = [...el.children].map((c) => c.getBoundingClientRect()).filter((r) => r.height > 0);
    return Math.max(...boxes.map((r) => r.top)) < Math.min(...boxes.map((r) => r.bottom));
  });

export async function pagesSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('the landed pages', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  const withHost = (args, prepare, body) => withHostApp(binary, args, prepare, body);

  await runner.test('create page: the chosen mode is marked, the prompt length shows beside its slider, the Eagle button and the two tooltips are labelled controls, the output group is reachable', async () => {
    const prepare = (home) => {
      const file = path.join(home, '.lumidra', 'assets', 'references', 'r.png');
      fs.mkdirSync(path.dirname(file), { recursive: true });
      fs.writeFileSync(file, Buffer.from(RED_PNG, 'base64'));
      seedWorkspace(home, { history: [], references: [{ id: 'ref-1', name: '参考图一', localPath: file, source: 'local', importedAt: '2026-12-01T00:00:00.000Z', analysisStatus: 'pending' }] });
    };
    await withHost([], prepare, async ({ page }) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      const manual = page.getByRole('radio', { name: '经典生图' });
      const assistant = page.getByRole('radio', { name: '智能生图' });
      await assistant.waitFor();
      const background = (locator) => locator.evaluate((el) => getComputedStyle(el).backgroundColor);
      for (const [on, off] of [
        [assistant, manual],
        [manual, assistant],
      ]) {
        await on.click();
        assertEqual(await on.getAttribute('aria-checked'), 'true', 'the clicked mode is checked');
        const [a, b] = [await background(on), await background(off)];
        assert(a !== b, `the checked segment looks different from the other (${a} vs ${b})`);
      }
      await assistant.click();

      const length = page.getByRole('button', { name: '编辑提示词长度，当前 500 字' });
      assertEqual((await length.textContent()).trim(), '500', 'the prompt length shown');
      assertEqual(await page.getByRole('slider', { name: '提示词长度' }).getAttribute('aria-valuetext'), '约 500 字', 'the slider\'s text');
      assertEqual(await page.getByRole('button', { name: '生图模型' }).getAttribute('aria-haspopup'), 'listbox', 'the model is the shared select');

      // Both tooltips open from the keyboard and say their text.
      for (const [label, text] of [
        ['图生图参考图使用说明', '勾选后将参考图用于图生图；不勾选时仅用于识图和提示词编写。'],
        ['保存位置说明', '生成后自动保存到所选文件夹'],
      ]) {
        await page.getByRole('button', { name: label }).focus();
        await page.getByRole('tooltip').filter({ hasText: text }).waitFor();
        await page.keyboard.press('Tab');
      }
      await page.getByRole('button', { name: '从 Eagle 导入参考图' }).click();
      await page.locator('.toast', { hasText: 'Eagle 收件箱为空，请先在 Eagle 中选择图片并发送到 Lumidra。' }).waitFor();

      // The last control of "输出设置", scrolled to, is not under the action bar.
      for (const size of [
        { width: 1440, height: 900 },
        { width: 1024, height: 700 },
      ]) {
        await page.setViewportSize(size);
        const last = page.getByRole('button', { name: '增加数量' });
        await last.scrollIntoViewIfNeeded();
        const hit = await last.evaluate((el) => {
          const r = el.getBoundingClientRect();
          return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
        });
        assert(hit, `"增加数量" is not covered at ${size.width} x ${size.height}`);
      }
      await page.screenshot({ path: `${runner.artifacts}/pages-create.png` });
    });
  });

  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!gateway) {
    runner.skip('a first result without Eagle', `lumidra-fake-gateway is not built under ${buildDir}`);
  } else {
    await runner.test('a fresh home without Eagle: the first result is delivered, its card offers "查看详情", the zoom label reads 4.5:1, the banner covers no button at 960 x 640 and the filter bar is one row', async () => {
      const fake = startFakeGateway(gateway, gatewayScript);
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-pages-'));
      try {
        const { port } = await fake.ready;
        fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
        seedWorkspace(home, { history: [], standards: [SEEDED_STANDARD] });
        const started = startTestHost(binary, ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca], undefined, { home });
        let browser = null;
        try {
          const host = await started.ready;
          let page;
          ({ browser, page } = await openApp(host));
          await page.getByRole('radio', { name: '经典生图' }).click();
          await page.getByPlaceholder('输入要提交给生图模型的完整提示词。').fill('红色椅子');
          await page.getByRole('button', { name: '增加数量' }).click();
          await page.getByRole('button', { name: '开始生成' }).click();
          const stored = await until(
            'two history records',
            async () => {
              const history = readWorkspace(home).history ?? [];
              return history.length === 2 && history.some((r) => r.sourceTaskId === TASK_A && r.results?.[0]?.localPath) ? history : null;
            },
            30000,
          );
          const first = stored.find((r) => r.sourceTaskId === TASK_A);
          assertEqual(first.delivery?.eagle?.status, 'not_requested', 'no Eagle archive without a connected folder');

          await page.setViewportSize({ width: 960, height: 640 });
          await page.locator('.sidebar-item[data-page="history"]').click();
          const cards = page.locator('[aria-label="生图记录"] .history-card');
          await until('both cards', async () => (await cards.count()) === 2);
          for (let n = 0; n < 2; n++) {
            const card = cards.nth(n);
            const badge = (await card.locator('.status').first().textContent()).trim();
            assert(badge !== '交付失败', `card ${n + 1} reads "${badge}"`);
            await card.getByRole('button', { name: '查看详情' }).waitFor();
          }

          // The zoom label over the result: its worst contrast, over a white and over a black picture.
          const zoom = page.getByRole('button', { name: '放大查看' }).first();
          await zoom.waitFor();
          const style = await zoom.evaluate((el) => ({ color: getComputedStyle(el).color, background: getComputedStyle(el).backgroundColor }));
          const ink = parseColour(style.color);
          const pill = parseColour(style.background);
          const worst = Math.min(...[[255, 255, 255], [0, 0, 0]].map((under) => contrast(over(ink, over(pill, under)), over(pill, under))));
          assert(worst >= 4.5, `the zoom label's contrast is ${worst.toFixed(2)}:1 (${style.color} on ${style.background})`);

          const banner = page.locator('.task-banner');
          await banner.waitFor();
          assert(/失败 1/.test(await banner.textContent()), 'the banner reports the failure');
          for (const pageId of ['history', 'standards']) {
            await page.locator(`.sidebar-item[data-page="${pageId}"]`).click();
            if (pageId === 'standards') await page.getByRole('button', { name: '重命名规范' }).waitFor();
            const covered = await buttonsUnder(page, await banner.boundingBox(), '.task-banner');
            assertEqual(covered, [], `buttons under the banner on ${pageId}`);
          }
          await page.screenshot({ path: `${runner.artifacts}/pages-banner.png` });

          await page.locator('.sidebar-item[data-page="history"]').click();
          const filters = page.getByRole('group', { name: '历史筛选' });
          for (const size of [
            { width: 960, height: 640 },
            { width: 1440, height: 900 },
          ]) {
            await page.setViewportSize(size);
            assert(await oneRow(filters), `the filter bar is one row at ${size.width} x ${size.height}`);
          }
        } finally {
          await browser?.close();
          await started.stop();
        }
      } finally {
        await fake.stop();
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }

  const canvasGateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!canvasGateway) {
    runner.skip('every page in the product look', `lumidra-fake-gateway is not built under ${buildDir}`);
  } else {
    await runner.test('every page of the rail and the canvas with each kind of node, its tools, composer, overlay, split dialog (its picture shown) and panels open: no native select, browser button, browser text field or disclosure triangle; the selection\'s estimate stands apart from its button', async () => {
      const fake = startFakeGateway(canvasGateway, {
        'GET /v1/balance': [{ status: 200, body: { balanceCredits: 1000 } }],
        'GET /v1/capabilities': [{ status: 200, body: { operations: { imageGenerate: true } } }],
        'GET /v1/catalog': [{ status: 200, body: IMAGE_CATALOG }],
      });
      const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-look-'));
      let started = null;
      let browser = null;
      let page = null;
      const unstyled = new Set();
      try {
        const { port } = await fake.ready;
        const out = seedCanvasHome(home, RED_PNG);
        // One draft skill, so that the skills page shows its editor.
        const draft = { name: '电商主图', description: '', instructions: '写三条卖点', inputHint: '', outputHint: '', referenceNotes: '', standardIds: [] };
        const skill = { id: '5b1f2c1e-8d2a-4a3e-9d8e-0000000000ab', draft, publishedVersion: 0, revisions: [], status: 'draft', createdAt: '2026-12-01T00:00:00.000Z', updatedAt: '2026-12-01T00:00:00.000Z' };
        fs.writeFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), JSON.stringify({ schemaVersion: 1, revision: 0, skills: [skill], sessions: [], runs: [] }));
        started = startTestHost(binary, ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca], undefined, { home });
        const host = await started.ready;
        ({ browser, page } = await openApp(host));
        await page.setViewportSize({ width: 1440, height: 900 });
        await page.getByText('图像 A').first().waitFor();
        for (const [id, ready] of [
          ['create', '.create-page'],
          ['projects', '.projects-page'],
          ['history', '.history-page'],
          ['standards', '.standards-page'],
          ['skills', '.skills-page'],
          ['settings', '.settings-page'],
        ]) {
          await page.locator(`.sidebar-item[data-page="${id}"]`).click();
          await page.locator(ready).first().waitFor();
          await collectUnstyled(page, `the ${id} page`, unstyled);
        }
        // Every tab of the skill editor.
        await page.locator('.sidebar-item[data-page="skills"]').click();
        const tabs = page.locator('.skills-page [role="tab"]');
        await tabs.first().waitFor();
        for (let i = 0; i < (await tabs.count()); i++) {
          await tabs.nth(i).click();
          await collectUnstyled(page, `the skill editor's tab ${(await tabs.nth(i).textContent()).trim()}`, unstyled);
        }

        await page.locator('.sidebar-item[data-page="projects"]').click();
        await page.getByRole('button', { name: '新建项目' }).first().click();
        await page.getByRole('textbox', { name: '项目名称' }).fill('样式');
        await page.getByRole('button', { name: '创建并打开' }).click();
        await page.locator('.react-flow__pane').waitFor();
        await collectUnstyled(page, 'the empty canvas', unstyled);
        const picture = path.join(out, 'ref.png');
        await page.evaluate(
          (nodes) => globalThis.__lumidraProjects.current().setNodes((list) => [...list, ...nodes]),
          [
            { id: 'n-text', type: 'text', position: { x: 0, y: 0 }, data: { text: '卖点' } },
            { id: 'n-image', type: 'image', position: { x: 300, y: 0 }, data: { localPath: picture } },
            { id: 'n-standard', type: 'standard', position: { x: 600, y: 0 }, data: { standardId: 'std-e2e' } },
            { id: 'n-help', type: 'helpwrite', position: { x: 0, y: 400 }, data: { prompt: '', status: 'idle' } },
            { id: 'n-gen', type: 'generate', position: { x: 300, y: 400 }, data: { prompt: '白底主图', model: 'img-a', aspect: '1:1', resolution: '2K', count: 1, localPath: picture } },
            { id: 'n-video', type: 'video', position: { x: 650, y: 400 }, data: { prompt: '' } },
            { id: 'n-3d', type: 'model3d', position: { x: 1000, y: 0 }, data: { modelId: '', instructions: '', asset: null, camera: null, jobId: null, requestId: '', status: 'idle', errorText: '', referencePaths: [] } },
            { id: 'n-skill', type: 'skill', position: { x: 1000, y: 500 }, data: { skillId: '', brief: '', runId: '', skillVersion: 0, snapshot: null } },
            { id: 'n-folder', type: 'folder', position: { x: 1400, y: 500 }, data: { name: '素材', materials: [], outputMaterials: [], items: [], targetDir: '', runId: '', directory: '', errorText: '', inputErrorText: '', version: 1, status: 'idle' } },
          ],
        );
        await page.locator('[data-node-id="n-folder"]').waitFor();
        await page.getByRole('button', { name: '显示全部' }).click();
        await collectUnstyled(page, 'the canvas with every kind of node', unstyled);

        // The presets and the help opened, and two nodes selected for the selection toolbar.
        await page.getByText('工作预设', { exact: true }).first().click();
        // The help closes on the next press outside it, so it is looked at on its own.
        await page.getByLabel('操作说明').click();
        await page.locator('.canvas-help__panel').waitFor();
        await collectUnstyled(page, 'the canvas with its presets and help', unstyled);
        await page.keyboard.press('Escape');
        await page.locator('[data-node-id="n-text"] .canvas-node__head').click();
        await page.locator('[data-node-id="n-gen"] .canvas-node__head').click({ modifiers: ['Control'] });
        const toolbar = page.getByRole('toolbar', { name: '所选节点操作' });
        await toolbar.waitFor();
        // The estimate stands apart from the button it prices.
        const run = await toolbar.getByRole('button', { name: /^运行生图/ }).boundingBox();
        const estimate = await toolbar.getByText(/张 · 约 .* 图币/).boundingBox();
        assert(estimate.x - (run.x + run.width) >= 6, `the estimate is ${(estimate.x - run.x - run.width).toFixed(1)} px from its button`);
        // The generate node's composer opened with the selection; closed, it covers no tool.
        await page.getByRole('region', { name: '图片创作坞' }).getByRole('button', { name: '关闭创作面板' }).click();
        await page.getByRole('button', { name: '查找', exact: true }).click();
        await page.getByRole('search', { name: '查找画布节点' }).waitFor();
        await collectUnstyled(page, 'the canvas with its selection toolbar and find panel', unstyled);
        await page.keyboard.press('Escape');
        // A press on the empty pane between two nodes ends the selection, so that the toolbar covers no node.
        const [left, right] = [await page.locator('[data-node-id="n-standard"]').boundingBox(), await page.locator('[data-node-id="n-3d"]').boundingBox()];
        await page.mouse.click((left.x + left.width + right.x) / 2, right.y + right.height - 20);
        await toolbar.waitFor({ state: 'detached' });

        // One image node selected: its tools; the generate node: its composer and the parameter overlay.
        await page.locator('[data-node-id="n-image"] .canvas-node__head').click();
        await page.locator('[data-node-id="n-image"] .canvas-node__tools').waitFor();
        await collectUnstyled(page, 'a selected image node', unstyled);
        await page.locator('[data-node-id="n-gen"] .canvas-node__head').click();
        const dock = page.getByRole('region', { name: '图片创作坞' });
        await dock.waitFor();
        await collectUnstyled(page, 'the composer dock', unstyled);
        await dock.getByRole('button', { name: '设置比例、画质和数量' }).click();
        await page.locator('.canvas-settings-overlay').waitFor();
        await collectUnstyled(page, 'the parameter overlay', unstyled);
        await page.keyboard.press('Escape');

        await page.locator('[data-node-id="n-image"] .canvas-node__head').click();
        await page.locator('[data-node-id="n-image"]').getByRole('button', { name: '切分图片' }).click();
        const split = page.getByRole('dialog');
        await split.waitFor();
        // Its preview shows the picture (an original outside the data folder comes through the preview queue).
        await until('the split preview drawn', () => split.locator('.split-preview img').evaluate((img) => img.complete && img.naturalWidth > 0).catch(() => false));
        await collectUnstyled(page, 'the split dialog', unstyled);
        await page.screenshot({ path: `${runner.artifacts}/pages-canvas-controls.png` });
        await split.getByRole('button', { name: '关闭编辑窗口' }).click();

        await page.locator('.sidebar-assistant-open').click();
        await page.locator('.assistant-floating').waitFor();
        await collectUnstyled(page, 'the canvas with the assistant open', unstyled);
        await page.screenshot({ path: `${runner.artifacts}/pages-canvas-assistant.png` });
        assertEqual([...unstyled], [], 'controls in the browser\'s look');
      } catch (error) {
        await page?.screenshot({ path: `${runner.artifacts}/pages-canvas-controls.png` }).catch(() => {});
        throw error;
      } finally {
        await browser?.close();
        await started?.stop();
        await fake.stop();
        fs.rmSync(home, { recursive: true, force: true });
      }
    });
  }

  await runner.test('a 10,000-character standard name: the heading keeps to two lines inside the editor, its notice to four inside the stack, the whole text reachable', async () => {
    const long = '长'.repeat(10000);
    await withHost([], (home) => seedWorkspace(home, { history: [], standards: [SEEDED_STANDARD] }), async ({ page, home }) => {
      await page.setViewportSize({ width: 1440, height: 900 });
      await page.locator('.sidebar-item[data-page="standards"]').click();
      await page.getByRole('button', { name: '重命名规范' }).click();
      const input = page.locator('.standard-editor-head input');
      await input.fill(long);
      await input.press('Enter');
      const notice = page.locator('.toast', { hasText: '规范已重命名为' });
      await notice.waitFor();
      await until('the name saved', async () => (readWorkspace(home).standards ?? []).some((s) => s.name === long));

      const heading = page.locator('.standard-name h2');
      assert((await heading.getAttribute('title')) === long, 'the whole name is the heading\'s title');
      const lines = await heading.evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight || '0'));
      assert(lines <= 2.05, `the heading is ${lines.toFixed(1)} lines high`);
      const [box, editor] = [await heading.boundingBox(), await page.locator('.standards-editor').boundingBox()];
      assert(box.x + box.width <= editor.x + editor.width + 1, 'the heading stays inside the editor');

      const text = notice.locator('.toast-text');
      const noticeLines = await text.evaluate((el) => el.getBoundingClientRect().height / parseFloat(getComputedStyle(el).lineHeight));
      assert(noticeLines <= 4.05, `the notice is ${noticeLines.toFixed(1)} lines high`);
      const stack = await page.locator('.notification-stack').boundingBox();
      const toast = await notice.boundingBox();
      assert(toast.x >= stack.x - 1 && toast.x + toast.width <= stack.x + stack.width + 1, 'the notice stays inside the stack');
      await page.screenshot({ path: `${runner.artifacts}/pages-long-name.png` });
      await notice.getByRole('button', { name: '展开全文' }).click();
      assert(await text.evaluate((el) => el.scrollHeight > 4 * parseFloat(getComputedStyle(el).lineHeight)), 'the whole notice is reachable once opened');
    });
  });
}
