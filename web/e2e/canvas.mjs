// The canvas page as a user meets it in Debian's chromium: the canvas probe
// (e2e/canvas-probe) mounts the page over an in-memory project runner.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, launchBrowser, startScriptedHost, buildProbePage } from './harness.mjs';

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

async function dragBetween(page, from, to) {
  const a = await from.boundingBox();
  const b = await to.boundingBox();
  await page.mouse.move(a.x + a.width / 2, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move((a.x + b.x) / 2, (a.y + b.y) / 2, { steps: 5 });
  await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 5 });
  await page.mouse.up();
}

export async function canvasSuite(runner) {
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
        await createByKeyboard(page, 300, 300, 2);
        await createByKeyboard(page, 800, 300, 0);
        await page.locator('.canvas-node--text').waitFor();
        await page.locator('.canvas-node--generate').waitFor();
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
  } finally {
    fs.rmSync(probeDir, { recursive: true, force: true });
  }
}
