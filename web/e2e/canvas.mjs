// The canvas page as a user meets it in Debian's chromium: the canvas probe
// (e2e/canvas-probe) mounts the page over an in-memory project runner.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, findExecutable, launchBrowser, startScriptedHost, buildProbePage } from './harness.mjs';
import { openApp, startFakeGateway, startTestHost, testPost, until } from './testhost.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const buildProbe = () => buildProbePage(path.join(here, 'canvas-probe'), 'lumidra-canvas-probe-');

const graph = (page) =>
  page.evaluate(() => {
    const { runner } = window.__canvasProbe;
    return {
      nodes: runner.nodes.map((n) => ({ id: n.id, type: n.type, x: n.position.x, y: n.position.y, locked: n.data.locked === true, memberIds: n.data.memberIds })),
      edges: runner.edges.map((e) => ({ source: e.source, target: e.target, kind: e.data?.kind })),
    };
  });

/** Opens the create menu by a double click on the empty pane and chooses a kind with the keyboard. */
async function createByKeyboard(page, x, y, steps) {
  await page.mouse.dblclick(x, y);
  const menu = page.getByRole('menu', { name: '新建节点' });
  await menu.waitFor();
  for (let i = 0; i < steps; i++) await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  await menu.waitFor({ state: 'detached' });
}

/** Presses at (x, y) with a key held, travels by (dx, dy) and lets go. */
async function dragWith(page, key, x, y, dx, dy) {
  await page.keyboard.down(key);
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.move(x + dx, y + dy, { steps: 6 });
  await page.mouse.up();
  await page.keyboard.up(key);
}

export async function dragBetween(page, from, to) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 5 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 5 });
  await page.mouse.up();
}

// a 32 x 32 picture
const PNG = 'iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGPQ0DhBU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULABnrYD1Ls2MgAAAAAElFTkSuQmCC';

const IMAGE_MODEL = {
  id: 'img-a', name: '图像 A', shortName: '图像 A', mediaType: 'image', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'],
  prices: [{ quality: '2k', credits: 10 }], capabilities: { supportsImageReferences: true, maxImageReferences: 4 },
};

/** The stored canvas of the one project in a home. */
function storedCanvas(home) {
  const root = path.join(home, '.lumidra', 'projects');
  const dir = fs.existsSync(root) ? fs.readdirSync(root).find((d) => fs.existsSync(path.join(root, d, 'project.json'))) : undefined;
  return dir ? JSON.parse(fs.readFileSync(path.join(root, dir, 'project.json'), 'utf8')).canvas : null;
}

/** The composer dock as a user meets it in the app over the test host: its reference order and prompt end up in the saved project. */
async function composerDockTest(runner, buildDir) {
  const binary = buildDir ? findExecutable(buildDir, 'lumidra-testhost') : null;
  const gateway = buildDir ? findExecutable(buildDir, 'lumidra-fake-gateway') : null;
  if (!binary || !gateway) {
    runner.skip('the composer dock saved with the project', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }
  await runner.test('the image composer: pictures connected as references, reordered by dragging a card, a prompt written, all saved with the project and there after a reload', async () => {
    // a catalogue with one image model that takes references
    const fake = startFakeGateway(gateway, {
      'GET /v1/balance': [{ status: 200, body: { balanceCredits: 1000 } }],
      'GET /v1/capabilities': [{ status: 200, body: { operations: { imageGenerate: true } } }],
      'GET /v1/catalog': [{ status: 200, body: { maintenance: { enabled: false, message: '' }, flags: { imageGenerate: true }, models: [IMAGE_MODEL] } }],
    });
    let started = null;
    let browser = null;
    try {
      const { port } = await fake.ready;
      started = startTestHost(binary, ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca], (home) => {
        fs.mkdirSync(path.join(home, 'pics'));
        for (const name of ['a', 'b', 'c']) fs.writeFileSync(path.join(home, 'pics', `${name}.png`), Buffer.from(PNG, 'base64'));
        fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
      });
      const host = await started.ready;
      const home = started.home;
      let page;
      ({ browser, page } = await openApp(host, { before: (p) => p.addInitScript(() => (globalThis.__LUMIDRA_AUTOSAVE_MS = 300)) }));
      // the create page names the model once the catalogue is in
      await page.getByText('图像 A').first().waitFor();
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('创作坞');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.react-flow__pane').waitFor();

      await testPost(host, '/__test__/drop', { paths: ['a', 'b', 'c'].map((n) => path.join(home, 'pics', `${n}.png`)), position: { x: 320, y: 130 } });
      const images = page.locator('.react-flow__node-image');
      await until('three pictures on the canvas', async () => (await images.count()) === 3);
      await createByKeyboard(page, 560, 520, 0);
      const dock = page.getByRole('region', { name: '图片创作坞' });
      await dock.waitFor();
      // the new node's composer is open; closed while connecting so that it covers nothing
      await dock.getByRole('button', { name: '关闭创作面板' }).click();
      await dock.waitFor({ state: 'detached' });
      const generate = page.locator('.react-flow__node-generate');
      for (let i = 0; i < 3; i++) {
        await dragBetween(page, images.nth(i).locator('.react-flow__handle-right'), generate.locator('.react-flow__handle-left'));
        await until(`reference ${i + 1}`, async () => (await page.locator('.react-flow__edge').count()) === i + 1);
      }

      await generate.locator('.canvas-node__head').click();
      await dock.waitFor();
      const cards = dock.locator('.canvas-reference-card');
      await until('three reference cards', async () => (await cards.count()) === 3);
      const names = () => dock.locator('.canvas-reference-card__preview').evaluateAll((els) => els.map((el) => el.getAttribute('aria-label')));
      assertEqual(await names(), ['查看参考图 1：a.png', '查看参考图 2：b.png', '查看参考图 3：c.png'], 'cards in the connection order');
      // the first card dragged past the last one
      const first = await cards.nth(0).locator('.canvas-reference-card__preview').boundingBox();
      const last = await cards.nth(2).boundingBox();
      await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
      await page.mouse.down();
      await page.mouse.move(last.x + last.width + 12, last.y + last.height / 2, { steps: 8 });
      await page.mouse.up();
      await until('the new card order', async () => JSON.stringify(await names()) === JSON.stringify(['查看参考图 1：b.png', '查看参考图 2：c.png', '查看参考图 3：a.png']));
      assertEqual(await page.getByRole('dialog').count(), 0, 'a drag opens no viewer');

      await dock.getByRole('textbox', { name: '画面描述' }).fill('三张参考图合成的白底主图');
      await page.screenshot({ path: path.join(runner.artifacts, 'canvas-composer-dock.png') });
      const run = dock.getByRole('button', { name: '生成图片' });
      await until('the readiness after the prompt', async () => (await run.getAttribute('title')) !== '请先在生图节点里填写画面描述。');

      let seen = null;
      await until('the project saved with the prompt', async () => {
        const canvas = storedCanvas(home);
        const node = canvas?.nodes.find((n) => n.type === 'generate');
        if (!node || node.data.prompt !== '三张参考图合成的白底主图') return false;
        const byId = new Map(canvas.nodes.map((n) => [n.id, n]));
        const file = (n) => n.data.asset?.name;
        seen = canvas.edges.filter((e) => e.target === node.id && e.data?.kind === 'reference').map((e) => file(byId.get(e.source)));
        return true;
      }, 15000);
      assertEqual(seen, ['b.png', 'c.png', 'a.png'], 'the saved reference order');

      // Reloaded and opened again: the canvas is as it was left.
      await page.reload();
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '打开项目 创作坞' }).click();
      await page.locator('.project-canvas-name').getByText('创作坞').waitFor();
      await until('the four nodes and three references back on the canvas', async () =>
        (await page.locator('.react-flow__node').count()) === 4 && (await page.locator('.react-flow__edge').count()) === 3);
      await generate.locator('.canvas-node__head').click();
      await dock.waitFor();
      await until('the cards in the saved order', async () => JSON.stringify(await names()) === JSON.stringify(['查看参考图 1：b.png', '查看参考图 2：c.png', '查看参考图 3：a.png']));
      assertEqual(await dock.getByRole('textbox', { name: '画面描述' }).inputValue(), '三张参考图合成的白底主图', 'the prompt after the reload');
    } catch (error) {
      await browser?.context.pages()[0]?.screenshot({ path: path.join(runner.artifacts, 'canvas-composer-dock.png') }).catch(() => {});
      throw error;
    } finally {
      await browser?.close();
      await started?.stop();
      await fake.stop();
    }
  });
}

export async function canvasSuite(runner, buildDir) {
  let probeDir;
  try {
    probeDir = await buildProbe();
  } catch (error) {
    runner.test('the canvas probe page builds', () => {
      throw error;
    });
    return;
  }
  const withCanvas = async (fn) => {
    const host = await startScriptedHost(probeDir, {});
    const browser = await launchBrowser();
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    try {
      await page.goto(`${host.url}/`);
      await page.locator('.react-flow__pane').waitFor({ timeout: 15000 });
      await fn(page);
      assertEqual(errors, [], 'page errors');
    } finally {
      await browser.close();
      await host.stop();
    }
  };

  try {
    await runner.test('the create menu opens on the pane, takes the keyboard, and nodes connect or refuse with the rule text', () =>
      withCanvas(async (page) => {
        // 生成: 生成图片 (0), 生成视频 (1); 内容: 文本 (2)
        const runAll = page.getByRole('button', { name: '运行全部工作流' });
        assert(await runAll.isDisabled(), 'nothing to run on an empty canvas');
        await createByKeyboard(page, 300, 300, 2);
        await page.locator('.canvas-node--text').waitFor();
        assert(await runAll.isDisabled(), 'a text node is no workflow step');
        await createByKeyboard(page, 800, 300, 0);
        await page.locator('.canvas-node--generate').waitFor();
        assert(!(await runAll.isDisabled()), 'an image node is a step to run');
        let g = await graph(page);
        assertEqual(g.nodes.map((n) => n.type), ['text', 'generate'], 'created kinds');
        assert(g.nodes.every((n) => n.x % 22 === 0 && n.y % 22 === 0), `snapped to the grid: ${JSON.stringify(g.nodes)}`);

        await dragBetween(page, page.locator('.canvas-node--text .react-flow__handle-right'), page.locator('.canvas-node--generate .react-flow__handle-left'));
        await page.waitForFunction(() => window.__canvasProbe.runner.edges.length === 1);
        g = await graph(page);
        assertEqual(g.edges.map((e) => e.kind), ['prompt'], 'a prompt edge');

        await createByKeyboard(page, 300, 600, 2);
        await page.locator('.canvas-node--text').nth(1).waitFor();
        await dragBetween(page, page.locator('.canvas-node--text').nth(1).locator('.react-flow__handle-right'), page.locator('.canvas-node--generate .react-flow__handle-left'));
        await page.getByRole('status').filter({ hasText: '无法建立连线 [limit]：目标节点已经有提示词来源。' }).waitFor();
        assertEqual((await graph(page)).edges.length, 1, 'the refused edge is not added');

        // Escape cancels a connection being drawn: no menu opens where it is let go
        const out = await page.locator('.canvas-node--text .react-flow__handle-right').first().boundingBox();
        await page.mouse.move(out.x + out.width / 2, out.y + out.height / 2);
        await page.mouse.down();
        await page.mouse.move(700, 650, { steps: 5 });
        await page.keyboard.press('Escape');
        await page.mouse.up();
        await page.locator('.canvas-flow:not(.is-connecting)').waitFor();
        assertEqual(await page.getByRole('menu').count(), 0, 'no create menu after Escape');

        // Alt-drag leaves the node in place and drags out a copy
        const textsBefore = (await graph(page)).nodes.filter((n) => n.type === 'text');
        const box = await page.locator('.canvas-node--text .canvas-node__head').first().boundingBox();
        await dragWith(page, 'Alt', box.x + 20, box.y + 10, 100, 200);
        await page.waitForFunction((n) => window.__canvasProbe.runner.nodes.filter((x) => x.type === 'text').length === n + 1, textsBefore.length);
        const textsAfter = (await graph(page)).nodes.filter((n) => n.type === 'text');
        const original = textsAfter.find((n) => n.id === textsBefore[0].id);
        assertEqual([original.x, original.y], [textsBefore[0].x, textsBefore[0].y], 'the original stays');
        const dragged = textsAfter.find((n) => !textsBefore.some((b) => b.id === n.id));
        assert(dragged.y > original.y + 100, `the copy moved: ${JSON.stringify(dragged)}`);
        await page.keyboard.press('Control+z');
        await page.waitForFunction((n) => window.__canvasProbe.runner.nodes.filter((x) => x.type === 'text').length === n, textsBefore.length);

        // the parameters menu of the generate node, in its composer
        await page.locator('.canvas-node--generate .canvas-node__head').click();
        const dock = page.getByRole('region', { name: '图片创作坞' });
        await dock.waitFor();
        await dock.getByRole('button', { name: '设置比例、画质和数量' }).click();
        const params = page.getByRole('menu', { name: '参数菜单' });
        await params.waitFor();
        await params.getByRole('button', { name: '增加数量' }).click();
        await page.getByRole('button', { name: '设置比例、画质和数量' }).filter({ hasText: '1:1 · 2K · 2张' }).waitFor();
        await page.keyboard.press('Escape');
        await params.waitFor({ state: 'detached' });

        // a video node without a usable model says why it cannot run
        await createByKeyboard(page, 1000, 650, 1);
        const videoDock = page.getByRole('region', { name: '视频创作坞' });
        await videoDock.getByText('无法生成：请选择可用的视频模型。').waitFor();
        assert(await videoDock.locator('.canvas-composer__run').isDisabled(), 'its generate button is held');
        await videoDock.getByRole('button', { name: '关闭创作面板' }).click();
        await videoDock.waitFor({ state: 'detached' });

        // the performance recorder: Ctrl+Alt+R starts and stops it, and the report goes to the clipboard
        await page.keyboard.press('Control+Alt+KeyR');
        await page.getByText('● 性能记录中').waitFor();
        await page.getByRole('button', { name: '结束并复制结果' }).click();
        await page.getByText('记录完成，结果已复制，直接粘贴发给我即可').waitFor();
        const report = await page.evaluate(() => window.__canvasProbe.clipboard.at(-1));
        assert(report.startsWith('Lumidra 画布性能记录（') && report.includes('节点 4 个（text 2，generate 1，video 1），连线 1 条'), `report: ${report.slice(0, 300)}`);
        assert(report.includes('【帧率】') && report.includes('【浏览器长任务】'), 'report sections');
      }),
    );

    // a real clip for the video node's player (WebM inside, which Chromium plays whatever the name)
    fs.mkdirSync(path.join(probeDir, 'media'), { recursive: true });
    fs.copyFileSync(path.join(here, '..', '..', 'tests', 'platform', 'fixtures', 'clip-64.webm'), path.join(probeDir, 'media', 'clip.mp4'));
    await runner.test('the video composer: a model chosen, materials added from the picker and by a drop on it become input cards, frame roles the model cannot take are refused with their text, a removed card gives the focus back', () =>
      withCanvas(async (page) => {
        await createByKeyboard(page, 700, 200, 1);
        const dock = page.getByRole('region', { name: '视频创作坞' });
        await dock.waitFor();
        // a model that takes pictures and videos (it needs them: with none it cannot run yet)
        await dock.getByRole('button', { name: '视频模型' }).click();
        await page.getByRole('menu', { name: '模型菜单' }).getByRole('menuitemradio', { name: '视频一号' }).click();
        await dock.getByRole('button', { name: '视频一号' }).waitFor();
        await dock.getByText('无法生成：这个模型需要图片素材，请先添加图片。').waitFor();
        await page.evaluate(() => (window.__canvasProbe.nextFiles = ['/m/a.png', '/media/clip.mp4']));
        await dock.getByRole('button', { name: '+ 添加图片或视频素材（也可以只写文字生成）' }).click();
        await dock.getByRole('button', { name: '定位视频1' }).waitFor();
        await dock.getByRole('button', { name: '定位图1' }).waitFor();
        const duration = await dock.locator('.video-input-card__duration').textContent();
        assert(/^\d+:\d\d$/.test(duration), `the clip's duration on its card: ${duration}`);
        const g = await graph(page);
        const video = g.nodes.find((n) => n.type === 'video');
        assertEqual(g.edges.filter((e) => e.target === video.id).map((e) => e.kind), ['reference', 'reference'], 'both connected to the video node');

        await dock.getByRole('textbox', { name: '视频描述' }).fill('图1 的鞋在海边');
        await dock.getByText('约 60 图币').waitFor();
        assert(!(await dock.locator('.canvas-composer__run').isDisabled()), 'ready to generate');
        await dock.getByRole('radiogroup', { name: '图1角色' }).getByRole('radio', { name: '首帧' }).click();
        await dock.getByText('无法生成：首尾帧不能和参考图片、参考视频混用，请调整图片角色。').waitFor();
        assert(await dock.locator('.canvas-composer__run').isDisabled(), 'held while the roles conflict');

        await dock.getByRole('button', { name: '移除视频1' }).click();
        await dock.getByRole('button', { name: '定位视频1' }).waitFor({ state: 'detached' });
        await page.waitForFunction(() => document.activeElement?.textContent === '添加素材');
        // a first frame alone is no method of this model; as a plain reference it runs
        await dock.getByText('无法生成：这个模型不支持当前素材组合，请调整素材或更换模型。').waitFor();
        await dock.getByRole('radiogroup', { name: '图1角色' }).getByRole('radio', { name: '参考' }).click();
        await dock.getByText('约 40 图币').waitFor();
        assert(!(await dock.locator('.canvas-composer__run').isDisabled()), 'a reference picture alone can run');
        const prompt = await page.evaluate(() => window.__canvasProbe.runner.nodes.find((n) => n.type === 'video').data.prompt);
        assertEqual(prompt, '图1 的鞋在海边', 'the prompt on the node');

        // a file dragged over the open composer marks its row; let go, it joins the node's materials
        const box = await dock.boundingBox();
        const at = { x: box.x + box.width / 2, y: box.y + 40 };
        await page.evaluate((position) => {
          const { drop } = window.__canvasProbe;
          drop({ type: 'enter', paths: ['/m/b.png'], position });
          drop({ type: 'over', position });
        }, at);
        await dock.locator('.video-input-row.is-drop-target').getByText('松开以添加').waitFor();
        await page.evaluate((position) => window.__canvasProbe.drop({ type: 'drop', paths: ['/m/b.png'], position }), at);
        await dock.getByRole('button', { name: '定位图2' }).waitFor();
        await dock.getByText('松开以添加').waitFor({ state: 'detached' });
      }),
    );

    await runner.test('group, lock, copy and paste, delete and undo with the notice, find with Ctrl+F', () =>
      withCanvas(async (page) => {
        await createByKeyboard(page, 300, 250, 2);
        await createByKeyboard(page, 300, 500, 2);
        await page.locator('.canvas-node--text').nth(1).waitFor();
        const texts = page.locator('.canvas-node--text');
        await texts.nth(0).locator('textarea').fill('夏季主图');
        await page.locator('.canvas-node--text .canvas-node__head').nth(0).click();
        await page.keyboard.down('Control');
        await page.locator('.canvas-node--text .canvas-node__head').nth(1).click();
        await page.keyboard.up('Control');
        await page.locator('.canvas-selection-toolbar').getByText('已选 2 个节点').waitFor();
        // Ctrl with a drag moves the selection and keeps it; a Ctrl-click that travels at most 3 px toggles
        const selectedIds = () => page.evaluate(() => window.__canvasProbe.runner.nodes.filter((n) => n.selected).map((n) => n.id));
        const chosenBefore = await selectedIds();
        const startAt = (await graph(page)).nodes;
        const second = await page.locator('.canvas-node--text .canvas-node__head').nth(1).boundingBox();
        await dragWith(page, 'Control', second.x + 30, second.y + 10, 0, 90);
        await page.waitForFunction((y) => window.__canvasProbe.runner.nodes.every((n, i) => n.position.y > y[i] + 44), startAt.map((n) => n.y));
        assertEqual(await selectedIds(), chosenBefore, 'a Ctrl-drag keeps the selection');
        const first = await page.locator('.canvas-node--text .canvas-node__head').nth(0).boundingBox();
        const ctrlClick = (dx) => dragWith(page, 'Control', first.x + 30, first.y + 10, dx, 0);
        await ctrlClick(2);
        await page.waitForFunction((id) => !window.__canvasProbe.runner.nodes.find((n) => n.id === id).selected, chosenBefore[0]);
        assertEqual((await graph(page)).nodes[0].x, startAt[0].x, 'a 2 px Ctrl-click does not drag');
        await ctrlClick(0);
        await page.locator('.canvas-selection-toolbar').getByText('已选 2 个节点').waitFor();
        await page.locator('.canvas-selection-toolbar').getByRole('button', { name: '创建节点组' }).click();
        await page.locator('.canvas-group').waitFor();
        let g = await graph(page);
        const group = g.nodes.find((n) => n.type === 'group');
        assertEqual(group.memberIds.length, 2, 'the group holds both');

        await page.locator('.canvas-group__title').click({ button: 'right' });
        await page.getByRole('menuitem', { name: '锁定节点组' }).click();
        await page.getByRole('status').filter({ hasText: '已锁定 1 个节点 · Ctrl+Z 可撤销' }).waitFor();
        const before = (await graph(page)).nodes.find((n) => n.type === 'text');
        const head = await page.locator('.canvas-node--text .canvas-node__head').nth(0).boundingBox();
        await page.mouse.move(head.x + 20, head.y + 10);
        await page.mouse.down();
        await page.mouse.move(head.x + 220, head.y + 110, { steps: 6 });
        await page.mouse.up();
        const after = (await graph(page)).nodes.find((n) => n.id === before.id);
        assertEqual([after.x, after.y], [before.x, before.y], 'a member of a locked group does not move');
        await page.locator('.canvas-group .canvas-lock-badge').click();
        await page.waitForFunction(() => !window.__canvasProbe.runner.nodes.some((n) => n.data.locked));

        // copy the selection with the clipboard marker, paste it at the pointer
        await page.locator('.canvas-node--text .canvas-node__head').nth(0).click();
        await page.mouse.move(700, 400);
        const marker = await page.evaluate(() => {
          const data = new DataTransfer();
          document.dispatchEvent(new ClipboardEvent('copy', { clipboardData: data, bubbles: true, cancelable: true }));
          return data.getData('text/plain');
        });
        assert(/^lumidra:nodes:[0-9a-f-]{36}$/.test(marker), `clipboard marker: ${marker}`);
        await page.getByRole('status').filter({ hasText: '已复制 1 个节点' }).waitFor();
        await page.evaluate((text) => {
          const data = new DataTransfer();
          data.setData('text/plain', text);
          document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        }, marker);
        await page.getByRole('status').filter({ hasText: '已粘贴 1 个节点' }).waitFor();
        g = await graph(page);
        assertEqual(g.nodes.filter((n) => n.type === 'text').length, 3, 'a pasted copy');

        // delete the pasted copy (selected after the paste), then undo from the notice
        await page.keyboard.press('Delete');
        await page.locator('.canvas-delete-recovery').getByText('已移除 1 个节点').waitFor();
        assertEqual((await graph(page)).nodes.filter((n) => n.type === 'text').length, 2, 'deleted');
        await page.locator('.canvas-delete-recovery').getByRole('button', { name: '撤销' }).click();
        await page.waitForFunction(() => window.__canvasProbe.runner.nodes.filter((n) => n.type === 'text').length === 3);

        await page.locator('.react-flow__pane').click({ position: { x: 900, y: 700 } });
        await page.keyboard.press('Control+f');
        const search = page.getByRole('search', { name: '查找画布节点' });
        await search.waitFor();
        await search.getByRole('textbox', { name: '组名、内容或状态' }).fill('夏季');
        await search.getByText('2 个匹配节点').waitFor();
        await search.getByRole('button', { name: /文本 · 夏季主图/ }).first().click();
        await search.waitFor({ state: 'detached' });
        const chosen = await page.evaluate(() => window.__canvasProbe.runner.nodes.filter((n) => n.selected).map((n) => n.data.text));
        assertEqual(chosen, ['夏季主图'], 'the found node is selected');
      }),
    );
    await runner.test('media: a drop imports pictures side by side, an oversized video is refused without a node, a paste creates a node, a split makes a 2 × 3 group', () =>
      withCanvas(async (page) => {
        const drop = (paths, x, y) =>
          page.evaluate(({ paths, x, y }) => {
            const { drop } = window.__canvasProbe;
            drop({ type: 'enter', paths, position: { x, y } });
            drop({ type: 'over', position: { x, y } });
            drop({ type: 'drop', paths, position: { x, y } });
          }, { paths, x, y });
        await page.getByRole('switch', { name: /网格吸附/ }).click();
        await page.getByRole('switch', { name: '网格吸附 关' }).waitFor();
        await drop(['/m/a.png', '/m/b.png', '/m/c.pdf', '/m/x.lumidra-project'], 300, 300);
        await page.getByRole('status').filter({ hasText: '不支持 1 个文件，仅支持 PNG、JPEG、WebP、MP4、MOV。' }).waitFor();
        await page.waitForFunction(() => window.__canvasProbe.runner.nodes.filter((n) => n.data.localPath).length === 2);
        let g = await page.evaluate(() => window.__canvasProbe.runner.nodes.map((n) => ({ x: n.position.x, y: n.position.y, w: n.width, path: n.data.localPath })));
        assertEqual(g.map((n) => n.path), ['/m/a.png', '/m/b.png'], 'imported in order');
        assertEqual(g[1].x, g[0].x + g[0].w + 24, 'side by side, 24 apart');
        assertEqual(g[0].y, g[1].y, 'on one line');
        const requests = await page.evaluate(() => window.__canvasProbe.requests.filter((r) => r.command === 'import_canvas_media_paths'));
        assertEqual(requests, [{ command: 'import_canvas_media_paths', paths: ['/m/a.png', '/m/b.png'], source: 'drop' }], 'the bundle and the pdf are not sent');
        await page.locator(`img[src="/asset/${encodeURIComponent('/previews/512/m/a.png')}"]`).waitFor({ state: 'attached' });

        await drop(['/m/big.mp4'], 600, 500);
        await page.getByRole('status').filter({ hasText: '导入失败：单个视频不能超过 50 MB。' }).waitFor();
        assertEqual(await page.evaluate(() => window.__canvasProbe.runner.nodes.length), 2, 'no node for the refused video');

        await page.locator('.react-flow__pane').click({ position: { x: 900, y: 600 } });
        await page.evaluate(() => {
          window.__canvasProbe.clipboardItems = [{ id: 'p', name: 'shot.png', localPath: '/m/shot.png', mediaKind: 'image', width: 200, height: 100 }];
          const data = new DataTransfer();
          document.dispatchEvent(new ClipboardEvent('paste', { clipboardData: data, bubbles: true, cancelable: true }));
        });
        await page.waitForFunction(() => window.__canvasProbe.runner.nodes.some((n) => n.data.localPath === '/m/shot.png'));

        const first = page.locator('.react-flow__node-image').first();
        await first.click({ button: 'right' });
        await page.getByRole('menuitem', { name: '切分图片' }).click();
        const dialog = page.getByRole('dialog', { name: '切分图片' });
        await dialog.waitFor();
        await dialog.getByRole('spinbutton', { name: '切分行数' }).fill('12');
        assertEqual(await dialog.getByRole('spinbutton', { name: '切分行数' }).inputValue(), '8', 'rows are held to 8');
        await dialog.getByRole('spinbutton', { name: '切分行数' }).fill('2');
        await dialog.getByRole('spinbutton', { name: '切分列数' }).fill('3');
        await dialog.getByRole('button', { name: '切分为 6 张' }).click();
        await dialog.waitFor({ state: 'detached' });
        await page.getByRole('status').filter({ hasText: '已添加 6 张切片' }).waitFor();
        g = await page.evaluate(() => window.__canvasProbe.runner.nodes.map((n) => ({ type: n.type, name: n.data.name, members: n.data.memberIds?.length, path: n.data.localPath })));
        const group = g.find((n) => n.name === '2 × 3 切图');
        assertEqual(group?.members, 6, 'one group around the six tiles');
        assert(g.filter((n) => n.path?.startsWith('/tiles/')).length === 6, 'six tiles');
        assert(g.some((n) => n.path === '/m/a.png'), 'the source stays');
      }),
    );
    await runner.test('a real video is probed for its size, duration and a drawable first frame, same origin and through a CORS media endpoint', async () => {
      const clip = fs.readFileSync(path.join(here, '..', '..', 'tests', 'platform', 'fixtures', 'clip-64.webm'));
      fs.writeFileSync(path.join(probeDir, 'clip-64.webm'), clip);
      const endpoint = http.createServer((req, res) => {
        const headers = { 'Content-Type': 'video/webm', 'Content-Length': clip.length };
        if (req.url.startsWith('/cors/')) headers['Access-Control-Allow-Origin'] = '*';
        res.writeHead(200, headers).end(clip);
      });
      await new Promise((resolve) => endpoint.listen(0, '127.0.0.1', resolve));
      try {
        await withCanvas(async (page) => {
          const base = `http://127.0.0.1:${endpoint.address().port}`;
          const probe = (address) =>
            page.evaluate((a) => window.__canvasProbe.probeVideo(a).then((r) => ({ ...r, thumbnail: r.thumbnail.slice(0, 23) }), (e) => ({ error: e.message })), address);
          for (const address of ['/clip-64.webm', `${base}/cors/clip-64.webm`]) {
            const out = await probe(address);
            assert(!out.error, `${address}: ${out.error}`);
            assert(out.width > 0 && out.height > 0 && out.durationSeconds > 0, `${address}: ${JSON.stringify(out)}`);
            assertEqual(out.thumbnail, 'data:image/jpeg;base64,', `${address}: a JPEG first frame`);
          }
          const refused = await probe(`${base}/plain/clip-64.webm`);
          assertEqual(refused.error, '视频文件丢失或无法读取，请重新导入 MP4/MOV。', 'an endpoint without CORS is refused, not drawn tainted');
        });
      } finally {
        await new Promise((resolve) => endpoint.close(resolve));
      }
    });
    await runner.test('a task state change draws only its own node again', () =>
      withCanvas(async (page) => {
        await page.evaluate(() => {
          const { runner } = window.__canvasProbe;
          runner.setNodes(['g1', 'g2', 'g3'].map((id, i) => ({
            id, type: 'generate', position: { x: 100 + i * 360, y: 200 }, width: 320, height: 320,
            data: { kind: 'generate', prompt: id, model: 'img-1', aspect: '1:1', resolution: '2K', count: 1, taskId: `t-${id}`, status: 'queued' },
          })));
        });
        await page.locator('.canvas-node--generate').nth(2).waitFor();
        await page.evaluate(() => {
          const { renderCounter, setTaskStates } = window.__canvasProbe;
          renderCounter.counts.clear();
          renderCounter.enabled = true;
          setTaskStates(new Map([['t-g2', { status: 'running' }]]));
        });
        await page.locator('.react-flow__node.canvas-state--running').waitFor();
        const counts = await page.evaluate(() => Object.fromEntries(window.__canvasProbe.renderCounter.counts));
        assertEqual(counts, { g2: 1 }, 'draws per node');
        const phase = await page.locator('.react-flow__node.canvas-state--running').evaluate((el) => el.style.getPropertyValue('--workflow-phase'));
        assertEqual(phase, '"执行中"', 'the phase as a style property');
      }),
    );
    await runner.test('a canvas of more than 250 nodes draws only the nodes in view, from its first frame; an edge to a node out of view ends where it ends once that node is drawn, and drawing it changes nothing', () =>
      withCanvas(async (page) => {
        await page.evaluate(() => {
          const { runner } = window.__canvasProbe;
          const pane = document.querySelector('.react-flow__renderer');
          window.__everDrawn = new Set();
          new MutationObserver((records) => {
            for (const r of records) for (const n of r.addedNodes) if (n instanceof HTMLElement && n.classList.contains('react-flow__node')) window.__everDrawn.add(n.dataset.id);
          }).observe(pane, { childList: true, subtree: true });
          const nodes = Array.from({ length: 300 }, (_, i) => ({
            id: `n${i}`, type: i % 2 ? 'text' : 'generate', position: { x: (i % 10) * 300, y: Math.floor(i / 10) * 240 }, width: 240, height: 160,
            data: i % 2 ? { kind: 'text', text: `文本 ${i}` } : { kind: 'generate', model: 'img-1', aspect: '1:1', resolution: '2K', count: 1 },
          }));
          runner.setNodes(nodes);
          // from the second node to the one four rows below it, out of view
          runner.setEdges([{ id: 'down', source: 'n1', target: 'n41', sourceHandle: 'out', targetHandle: 'in' }]);
        });
        const edge = page.locator('.react-flow__edge[data-id="down"] path.react-flow__edge-path');
        await edge.waitFor();
        const drawn = () => page.evaluate(() => [...document.querySelectorAll('.react-flow__node')].map((n) => n.dataset.id).sort());
        const inView = await drawn();
        assert(inView.length > 0 && inView.length < 60 && !inView.includes('n41'), `nodes drawn: ${inView.length}`);
        assertEqual([...(await page.evaluate(() => [...window.__everDrawn]))].sort(), inView, 'every node ever drawn is one in view');
        const before = await edge.getAttribute('d');
        await page.evaluate(() => (window.__graphBefore = window.__canvasProbe.runner.nodes));

        // the view moved up until the target is drawn (and measured by React Flow, in the frame it is drawn)
        const pane = await page.locator('.react-flow__pane').boundingBox();
        // from and to a gap between the nodes
        await page.mouse.move(pane.x + 870, pane.y + 700);
        await page.mouse.down();
        await page.mouse.move(pane.x + 870, pane.y + 20, { steps: 8 });
        await page.mouse.up();
        await page.locator('.react-flow__node[data-id="n41"]').waitFor();
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        assertEqual(await edge.getAttribute('d'), before, 'the edge path once its target is drawn');
        assert(await page.evaluate(() => window.__canvasProbe.runner.nodes === window.__graphBefore), 'nodes drawn at their size change nothing in the graph');
      }),
    );
    await runner.test('zoomed out, the nodes that come into view as the view pans are measured without drawing any edge again', () =>
      withCanvas(async (page) => {
        await page.evaluate(() => {
          const { runner } = window.__canvasProbe;
          runner.setNodes(Array.from({ length: 400 }, (_, i) => ({ id: `n${i}`, type: 'text', position: { x: (i % 40) * 300, y: Math.floor(i / 40) * 240 }, width: 240, height: 160, data: { kind: 'text', text: `文本 ${i}` } })));
          runner.setEdges(Array.from({ length: 399 }, (_, i) => ({ id: `c${i}`, source: `n${i}`, target: `n${i + 1}`, sourceHandle: 'out', targetHandle: 'in' })));
        });
        await page.locator('.react-flow__edge[data-id="c0"] path.react-flow__edge-path').waitFor({ state: 'attached' });
        await page.mouse.move(640, 400);
        for (let i = 0; i < 3; i++) await page.mouse.wheel(0, 300);
        await page.locator('.canvas-flow.is-lod').waitFor();
        const drawnBefore = await page.evaluate(() => {
          window.__edgeRedraws = [];
          new MutationObserver((records) => {
            for (const r of records) if (r.attributeName === 'd') window.__edgeRedraws.push(r.target.closest('.react-flow__edge')?.dataset.id);
          }).observe(document.querySelector('.react-flow__edges'), { attributes: true, attributeFilter: ['d'], subtree: true });
          return [...document.querySelectorAll('.react-flow__node')].map((n) => n.dataset.id);
        });
        const pane = await page.locator('.react-flow__pane').boundingBox();
        await page.mouse.move(pane.x + pane.width - 20, pane.y + pane.height / 2);
        await page.mouse.down();
        await page.mouse.move(pane.x + 20, pane.y + pane.height / 2, { steps: 12 });
        await page.mouse.up();
        await page.waitForFunction((before) => [...document.querySelectorAll('.react-flow__node')].some((n) => !before.includes(n.dataset.id)), drawnBefore);
        await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
        assertEqual(await page.evaluate(() => window.__edgeRedraws), [], 'edges drawn again');
      }),
    );
    await runner.test('the zoom readout follows the wheel: below 50 % it says 概览 and the canvas draws low detail, a click on it returns to 100 %', () =>
      withCanvas(async (page) => {
        const readout = (text) => page.locator('.canvas-navigation button[aria-label^="当前缩放"]', { hasText: text });
        await readout(/^100%$/).waitFor();
        await page.mouse.move(640, 400);
        await page.mouse.wheel(0, 300);
        await page.mouse.wheel(0, 300);
        await readout(/^\d+% 概览$/).waitFor();
        await page.locator('.canvas-flow.is-lod').waitFor();
        // zoomed out the dots are a layer of their own that the view's moves only move
        await page.locator('.canvas-flow .canvas-dots circle').waitFor({ state: 'attached' });
        assertEqual(await page.locator('.canvas-flow .react-flow__background').count(), 0, 'React Flow\'s background zoomed out');
        await readout(/概览/).click();
        await readout(/^100%$/).waitFor();
        await page.locator('.canvas-flow.is-lod').waitFor({ state: 'detached' });
        await page.locator('.canvas-flow .react-flow__background').waitFor({ state: 'attached' });
        assertEqual(await page.locator('.canvas-flow .canvas-dots').count(), 0, 'the dots layer at 100 %');
      }),
    );
    await runner.test('zoomed out, a text node draws its text plain and becomes its field on a click or on focus, and what is typed reaches the node', () =>
      withCanvas(async (page) => {
        await page.evaluate(() => window.__canvasProbe.runner.setNodes([{ id: 't1', type: 'text', position: { x: 200, y: 150 }, width: 240, height: 160, data: { text: '远处的文字' } }]));
        const box = page.locator('.canvas-node--text').getByRole('textbox', { name: '文本内容' });
        await box.waitFor();
        assertEqual(await box.evaluate((el) => el.tagName), 'TEXTAREA', 'the field at full detail');
        await page.mouse.move(640, 400);
        await page.mouse.wheel(0, 300);
        await page.mouse.wheel(0, 300);
        await page.locator('.canvas-flow.is-lod').waitFor();
        await page.waitForFunction(() => document.querySelector('.canvas-node--text textarea') === null);
        assertEqual(await box.evaluate((el) => [el.tagName, el.textContent]), ['DIV', '远处的文字'], 'plain text zoomed out');
        await box.click();
        await page.waitForFunction(() => document.activeElement?.matches('.canvas-node--text textarea'));
        await page.keyboard.press('End');
        await page.keyboard.type('，改');
        await page.waitForFunction(() => window.__canvasProbe.runner.nodes[0].data.text === '远处的文字，改');
        await page.locator('.react-flow__pane').click({ position: { x: 900, y: 600 } });
        await page.waitForFunction(() => document.querySelector('.canvas-node--text textarea') === null);
        assertEqual(await box.evaluate((el) => el.textContent), '远处的文字，改', 'the edited text, plain again');
        await box.focus();
        await page.waitForFunction(() => document.activeElement?.matches('.canvas-node--text textarea'));
      }),
    );
    await runner.test('the shortcut help opens from "?", stays open for a press inside, and closes on a press outside or on Esc with the focus back on "?"', () =>
      withCanvas(async (page) => {
        const summary = page.locator('.canvas-help > summary');
        const panel = page.locator('.canvas-help__panel');
        await summary.click();
        await panel.getByText('框选多个节点').waitFor();
        await panel.getByText('撤销 / 重做').click();
        assert(await panel.isVisible(), 'a press inside keeps it open');
        await page.screenshot({ path: path.join(runner.artifacts, 'canvas-help.png') });
        await page.mouse.click(700, 300);
        await panel.waitFor({ state: 'hidden' });
        await summary.focus();
        await page.keyboard.press('Enter');
        await panel.waitFor({ state: 'visible' });
        await page.keyboard.press('Escape');
        await panel.waitFor({ state: 'hidden' });
        assert(await summary.evaluate((el) => el === document.activeElement), 'the focus is back on "?"');
      }),
    );

    await runner.test('the create menu draws an icon for every entry; the connection line and the edge meet the node sides; the selection toolbar groups 处理与比较', () =>
      withCanvas(async (page) => {
        await page.mouse.dblclick(600, 400);
        const menu = page.getByRole('menu', { name: '新建节点' });
        await menu.waitFor();
        const drawn = await menu.getByRole('menuitem').evaluateAll((els) => els.map((el) => [el.textContent, el.querySelector('svg[aria-hidden="true"] path')?.getAttribute('d')?.length ?? 0]));
        assert(drawn.length === 9 && drawn.every(([, length]) => length > 0), `icons: ${JSON.stringify(drawn)}`);
        assertEqual(drawn.at(-1)[0], '导入图片或视频…', 'the label stays the entry\'s name');
        await page.keyboard.press('Escape');
        await menu.waitFor({ state: 'detached' });

        await page.evaluate(() =>
          window.__canvasProbe.runner.setNodes(() => [
            { id: 't', type: 'text', position: { x: 100, y: 100 }, width: 240, height: 160, data: { kind: 'text', text: '夏季' } },
            { id: 'g', type: 'generate', position: { x: 600, y: 260 }, width: 320, height: 320, data: { kind: 'generate', model: 'img-1', aspect: '1:1', resolution: '2K', count: 1 } },
          ]),
        );
        const ends = (d) => {
          const n = d.match(/-?\d+(\.\d+)?/g).map(Number);
          return { start: { x: n[0], y: n[1] }, end: { x: n.at(-2), y: n.at(-1) } };
        };
        const near = (a, b, what) => assert(Math.abs(a.x - b.x) <= 0.5 && Math.abs(a.y - b.y) <= 0.5, `${what}: ${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
        const out = await page.locator('.react-flow__node[data-id="t"] .react-flow__handle-right').boundingBox();
        const into = await page.locator('.react-flow__node[data-id="g"] .react-flow__handle-left').boundingBox();
        await page.mouse.move(out.x + out.width / 2, out.y + out.height / 2);
        await page.mouse.down();
        await page.mouse.move(480, 620, { steps: 6 });
        const line = page.locator('.canvas-connection-line path');
        let drag = ends(await line.getAttribute('d'));
        near(drag.start, { x: 340, y: 180 }, 'the line starts on the text node\'s right side');
        await page.mouse.move(into.x + into.width / 2, into.y + into.height / 2, { steps: 6 });
        await page.locator('.canvas-connection-line.is-over-handle').waitFor();
        drag = ends(await line.getAttribute('d'));
        near(drag.end, { x: 600, y: 420 }, 'over the input, the line ends on the image node\'s left side');
        await page.mouse.up();
        await page.waitForFunction(() => window.__canvasProbe.runner.edges.length === 1);
        const edge = ends(await page.locator('.react-flow__edge path.react-flow__edge-path').getAttribute('d'));
        near(edge.start, { x: 340, y: 180 }, 'the edge leaves the text node\'s side');
        near(edge.end, { x: 600, y: 420 }, 'the edge ends on the image node\'s side');

        // two image nodes without a prompt and two pictures, selected: what needs attention and the comparison, in one group
        await page.evaluate(() =>
          window.__canvasProbe.runner.setNodes(() => [
            ...['g1', 'g2'].map((id, i) => ({ id, type: 'generate', selected: true, position: { x: 100 + i * 360, y: 200 }, width: 320, height: 320, data: { kind: 'generate', model: 'img-1', aspect: '1:1', resolution: '2K', count: 1 } })),
            ...['i1', 'i2'].map((id, i) => ({ id, type: 'image', selected: true, position: { x: 100 + i * 300, y: 600 }, width: 240, height: 240, data: { kind: 'image', localPath: `/m/${id}.png` } })),
          ]),
        );
        const group = page.getByRole('toolbar', { name: '所选节点操作' }).getByRole('group', { name: '处理与比较' });
        await group.getByRole('button', { name: '比较结果 2' }).waitFor();
        await group.locator('summary').filter({ hasText: '需处理 2 个' }).click();
        await group.getByRole('button', { name: /请先在生图节点里填写画面描述/ }).first().click();
        await page.waitForFunction(() => window.__canvasProbe.runner.nodes.filter((n) => n.selected).map((n) => n.id).join() === 'g1');
      }),
    );

    await composerDockTest(runner, buildDir);
  } finally {
    fs.rmSync(probeDir, { recursive: true, force: true });
  }
}
