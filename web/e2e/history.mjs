// The history page against the test host on seeded workspaces: paging, clear
// and restore, thumbnails, selection with comparison and export, and the
// repairs of failed downloads (fake gateway) and Eagle deliveries (fake Eagle).
import fs from 'node:fs';
import path from 'node:path';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { historyRecord, readWorkspace, seedWorkspace } from './seed.mjs';
import { framedInView, startFakeEagle, startFakeGateway, testPost, until, withHostApp } from './testhost.mjs';

const DAY = 86_400_000;
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGPQ0DhBU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULABnrYD1Ls2MgAAAAAElFTkSuQmCC';
const TASK = '7b3e0c1d-4d5f-4e70-8b92-c3d4e5f6a7b8';

/** A picture per record inside the asset scope. */
function seedImages(home, count) {
  const dir = path.join(home, '.lumidra', 'assets', 'history');
  fs.mkdirSync(dir, { recursive: true });
  return Array.from({ length: count }, (_, n) => {
    const file = path.join(dir, `r${n}.png`);
    fs.writeFileSync(file, Buffer.from(PNG, 'base64'));
    return file;
  });
}

const imageRecord = (n, ageMs, file, extra = {}) => historyRecord(n, ageMs, { results: [{ index: 0, url: '', localPath: file }], ...extra });

async function openHistory(page) {
  await page.locator('.sidebar-item[data-page="history"]').click();
  await page.locator('[aria-label="生图记录"] .history-card').first().waitFor();
}

const scrollToEnd = (page) => page.locator('.page-frame').evaluate((el) => el.scrollTo(0, el.scrollHeight));

/** 13 cards after scrolling to the end, then "清除全部历史（13）" answered with yes until the page is empty. */
async function twelveThenAllClearedWith(page, host, cards) {
  await scrollToEnd(page);
  await until('the 13th card', async () => (await cards.count()) === 13);
  await testPost(host, '/__test__/dialog-answers', [true]);
  await page.getByRole('button', { name: '管理历史' }).click();
  await page.getByRole('menuitem', { name: '清除全部历史（13）' }).click();
  await page.getByText('还没有生图记录').waitFor();
}

export async function historySuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('history page', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  const withHost = (args, prepare, body) => withHostApp(binary, args, prepare, body);

  await runner.test('the history shows 12 of 13 records, 13 after scrolling, and "清除全部历史" with the dialog\'s answer empties it and tombstones every task', async () => {
    const history = Array.from({ length: 13 }, (_, n) => historyRecord(n, (n + 1) * 3600_000));
    await withHost([], (home) => seedWorkspace(home, { history }), async ({ host, page, home }) => {
      await page.locator('.sidebar-item[data-page="history"]').click();
      const cards = page.locator('.history-card');
      await cards.first().waitFor();
      assertEqual(await cards.count(), 12, 'cards at first');
      await page.screenshot({ path: `${runner.artifacts}/history-page.png` });
      await twelveThenAllClearedWith(page, host, cards);
      const stored = await until('the cleared history saved', async () => {
        const doc = readWorkspace(home);
        return (doc.history ?? []).length === 0 ? doc : null;
      });
      assertEqual([...(stored.deletedHistoryTaskIds ?? [])].sort(), history.map((r) => r.sourceTaskId).sort(), 'every task tombstoned');
    });
  });

  await runner.test('240 records scrolled to the end: every card shown, a bounded number in the document, the focused first card kept, the last one clickable', async () => {
    const total = 240;
    const history = Array.from({ length: total }, (_, n) => historyRecord(n, (n + 1) * 60_000, { brief: `需求 ${n + 1}` }));
    // An empty task queue, as the interface writes it: without one every history task would be queued on the create page.
    await withHost([], (home) => seedWorkspace(home, { history, taskQueueIds: [] }), async ({ page }) => {
      await openHistory(page);
      const list = page.getByRole('list', { name: '生图记录' });
      const cards = list.locator('.history-card');
      const shown = async () => Number(await list.getAttribute('data-shown'));
      await cards.first().getByRole('button', { name: '查看详情' }).focus();
      let most = 0;
      await until(
        `all ${total} cards shown`,
        async () => {
          await scrollToEnd(page);
          most = Math.max(most, await cards.count());
          return (await shown()) === total;
        },
        60000,
      );
      await scrollToEnd(page);
      await until('the last card in view', async () => (await list.locator(`[aria-posinset="${total}"]`).count()) === 1);
      most = Math.max(most, await cards.count());
      assert(most <= 60, `at most 60 cards in the document while scrolling, saw ${most}`);
      const focused = await page.evaluate(() => {
        const el = document.activeElement;
        return el?.isConnected ? el.closest('.history-card')?.getAttribute('aria-posinset') : null;
      });
      assertEqual(focused, '1', 'the focused first card is still in the document');
      const last = list.locator(`[aria-posinset="${total}"]`);
      assertEqual(await last.getAttribute('aria-setsize'), String(total), 'the set size');
      await last.getByRole('button', { name: '查看详情' }).click();
      await page.getByRole('dialog', { name: '生图详情' }).getByText(`提示词 ${total}`).first().waitFor();
    });
  });

  await runner.test('13 records with thumbnails: cleaned with the dialog\'s answer, the restore brings back exactly those 13, 12 then 13 on the page, and "清除全部历史" clears them', async () => {
    let history = [];
    const prepare = (home) => {
      const files = seedImages(home, 13);
      history = files.map((file, n) => imageRecord(n, (40 + n) * DAY, file));
      seedWorkspace(home, { history });
    };
    await withHost([], prepare, async ({ host, page, home }) => {
      const ids = () => (readWorkspace(home).history ?? []).map((r) => r.id);
      const cards = page.locator('[aria-label="生图记录"] .history-card');
      await openHistory(page);
      const drawn = (card) => card.locator('.history-thumb img').evaluate((img) => img.complete && img.naturalWidth === 32);
      await until('the first thumbnail drawn', () => drawn(cards.first()));
      assertEqual(await cards.count(), 12, 'cards at first');
      await scrollToEnd(page);
      await until('the 13th card', async () => (await cards.count()) === 13);
      await until('the 13th thumbnail drawn (images load as they come into view)', () => drawn(cards.nth(12)));

      await page.locator('.sidebar-item[data-page="settings"]').click();
      await page.getByRole('button', { name: /历史记录保留时间/ }).click();
      await page.getByRole('button', { name: '历史记录保留时间', exact: true }).click();
      await page.getByRole('option', { name: '1 周' }).click();
      await page.getByText('预计清理 13 条记录').waitFor();
      await testPost(host, '/__test__/dialog-answers', [true]);
      await page.getByRole('button', { name: '立即保存' }).click();
      await until('the cleanup saved', async () => ids().length === 0);
      assertEqual((readWorkspace(home).historyCleanupBackup ?? []).length, 13, 'the cleanup backup');
      await page.getByRole('button', { name: '恢复上次清理（13 条）' }).click();
      await until('the restore saved', async () => ids().length === 13);
      assertEqual(ids(), history.map((r) => r.id), 'exactly the 13 records, in order');

      // The page stayed mounted while the settings showed: it shows the 13 it had grown to.
      await openHistory(page);
      // (The grid holds only the rows near the viewport: the count shown is the list's.)
      const list = page.getByRole('list', { name: '生图记录' });
      await until('the restored 13 cards', async () => (await list.getAttribute('data-shown')) === '13');
      await twelveThenAllClearedWith(page, host, cards);
      await until('the cleared history saved', async () => ids().length === 0);
      await page.getByText('已清除全部 13 条生图历史。').waitFor();
    });
  });

  await runner.test('selection: two records compared side by side in the viewer, shortlisted, filtered by "仅看入选" and exported as numbered files', async () => {
    let history = [];
    const exportDir = { path: '' };
    const prepare = (home) => {
      const files = seedImages(home, 3);
      history = files.map((file, n) => imageRecord(n, (n + 1) * 3600_000, file, { brief: '同一需求' }));
      exportDir.path = path.join(home, 'export');
      seedWorkspace(home, { history });
    };
    await withHost([], prepare, async ({ host, page, home }) => {
      await openHistory(page);
      await page.getByRole('button', { name: '选择方案' }).click();
      const cards = page.locator('[aria-label="生图记录"] .history-card');
      await cards.nth(0).getByLabel('选择').check();
      await cards.nth(2).getByLabel('选择').check();
      await page.getByText('已选 2 / 20').waitFor();
      await page.getByRole('button', { name: '比较方案' }).click();
      await until('two panes side by side', async () => (await page.locator('.proofing-pane').count()) === 2);
      await page.screenshot({ path: `${runner.artifacts}/history-compare.png` });
      await page.keyboard.press('Escape');
      await until('the viewer closed', async () => (await page.locator('.proofing-pane').count()) === 0);

      await page.getByRole('toolbar', { name: '已选方案' }).getByRole('button', { name: '标记入选' }).click();
      await until('the shortlist saved', async () => readWorkspace(home).history.filter((r) => r.excellent === true).length === 2);

      await testPost(host, '/__test__/dialog-answers', [[exportDir.path]]);
      await page.getByRole('button', { name: '批量导出' }).click();
      await page.getByText('已导出 2 个文件。').waitFor();
      assertEqual(fs.readdirSync(exportDir.path).sort(), ['1-同一需求_1.png', '2-同一需求_1.png'], 'numbered export files');
      const stored = await until('the folder steps saved', async () => {
        const doc = readWorkspace(home);
        return doc.history.filter((r) => r.delivery?.folder?.status === 'succeeded').length === 2 ? doc : null;
      });
      assertEqual(
        stored.history.filter((r) => r.delivery?.folder?.status === 'succeeded').map((r) => r.id),
        [history[0].id, history[2].id],
        'the exported records',
      );

      await page.getByRole('button', { name: '取消选择' }).click();
      await page.getByLabel('仅看入选').check();
      await until('only the shortlisted cards', async () => (await cards.count()) === 2);
      await cards.nth(0).getByRole('button', { name: '查看详情' }).click();
      await page.getByRole('dialog', { name: '生图详情' }).getByText('指定目录：成功').waitFor();
    });
  });

  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  const eagle = findExecutable(buildDir, 'lumidra-fake-eagle');
  if (!gateway || !eagle) {
    runner.skip('history repairs', `lumidra-fake-gateway and lumidra-fake-eagle are not built under ${buildDir}`);
    return;
  }
  await runner.test('repairs: "重试 Eagle" sends only the failed file to the fake Eagle, "重试下载" fetches the task again from the fake gateway', async () => {
    const fakeEagle = startFakeEagle(eagle, { 'POST /api/item/addFromPath': [{ status: 200, body: { status: 'success' } }] });
    const fakeGateway = startFakeGateway(gateway, {
      'GET /v1/balance': [{ status: 200, body: { balanceCredits: 100 } }],
      [`GET /v1/tasks/${TASK}`]: [
        {
          status: 200,
          body: {
            id: TASK,
            status: 'succeeded',
            model: 'img-a',
            prompt: '提示词 2',
            mediaType: 'image',
            items: [{ index: 0, status: 'succeeded', resultUrl: `https://dl.example.net/${TASK}/0.png` }],
            createdAt: '2026-06-01T00:00:00Z',
            completedAt: '2026-06-01T00:00:08Z',
          },
        },
      ],
      [`GET /v1/tasks/${TASK}/items/0/image`]: [{ status: 200, bodyBase64: PNG, headers: { 'Content-Type': 'image/png' } }],
      [`GET /${TASK}/0.png`]: [{ status: 200, bodyBase64: PNG, headers: { 'Content-Type': 'image/png' } }],
    });
    try {
      const [{ port: eaglePort }, { port: gatewayPort }] = await Promise.all([fakeEagle.ready, fakeGateway.ready]);
      let records = [];
      const prepare = (home) => {
        const [a, b] = seedImages(home, 2);
        const eagleFailed = imageRecord(0, 3600_000, a, {
          results: [
            { index: 0, url: '', localPath: a },
            { index: 1, url: '', localPath: b },
          ],
          eagleState: 'pending',
          delivery: {
            cloud: { status: 'succeeded' },
            download: { status: 'succeeded' },
            folder: { status: 'not_requested' },
            eagle: { status: 'failed', error: 'Eagle 未接受文件' },
            eagleFiles: [
              { localPath: a, status: 'succeeded' },
              { localPath: b, status: 'failed', error: 'Eagle 未接受文件' },
            ],
          },
        });
        const downloadFailed = historyRecord(1, 2 * 3600_000, {
          sourceTaskId: TASK,
          prompt: '提示词 2',
          downloadError: '网络中断',
          delivery: { cloud: { status: 'succeeded' }, download: { status: 'failed', error: '网络中断' }, folder: { status: 'not_requested' }, eagle: { status: 'not_requested' } },
        });
        records = [eagleFailed, downloadFailed];
        fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
        seedWorkspace(home, { history: records, taskQueueIds: [TASK], knownTaskIds: [TASK] });
      };
      const args = ['--eagle', `127.0.0.1:${eaglePort}`, '--gateway', `127.0.0.1:${gatewayPort}`, '--gateway-ca', fakeGateway.ca];
      await withHost(args, prepare, async ({ page, home }) => {
        const byId = (id) => readWorkspace(home).history.find((r) => r.id === id);
        await openHistory(page);
        const cards = page.locator('[aria-label="生图记录"] .history-card');
        assertEqual(await cards.nth(0).locator('.status').first().textContent(), 'Eagle 部分失败', 'the Eagle badge');
        assertEqual(await cards.nth(1).locator('.status').first().textContent(), '结果下载失败', 'the download badge');

        await cards.nth(0).getByRole('button', { name: '重试 Eagle' }).click();
        await page.getByText('已重新回存到 Eagle。').waitFor();
        const sent = fakeEagle.requests().filter((r) => r.path === '/api/item/addFromPath');
        assertEqual(sent.map((r) => r.body.path), [records[0].results[1].localPath], 'only the failed file was sent');
        await until('the Eagle delivery saved', async () => byId(records[0].id)?.eagleState === 'saved');
        assertEqual(byId(records[0].id).delivery.eagleFiles.map((f) => f.status), ['succeeded', 'succeeded'], 'Eagle files');

        await cards.nth(1).getByRole('button', { name: '重试下载' }).click();
        await page.getByText('原任务下载已处理，请查看交付状态。').waitFor({ timeout: 15000 });
        const repaired = await until('the download saved', async () => {
          const r = readWorkspace(home).history.find((x) => x.sourceTaskId === TASK);
          return r?.delivery?.download?.status === 'succeeded' ? r : null;
        });
        assert(repaired.results.length === 1 && fs.existsSync(repaired.results[0].localPath), 'the downloaded result is on disk');
        assert(fakeGateway.requests().some((r) => r.method === 'GET' && r.path === `/v1/tasks/${TASK}`), 'the task was read again');
      });
    } finally {
      await fakeEagle.stop();
      await fakeGateway.stop();
    }
  });

  await runner.test('continuation: "基于此方案继续" into "新建续作项目" saves a project whose canvas holds the generator with the record\'s prompt; a missing reference writes nothing', async () => {
    const model = { id: 'img-a', name: '图像 A', shortName: '图像 A', mediaType: 'image', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['1K', '2K'], capabilities: { supportsImageReferences: true, maxImageReferences: 4 } };
    const fakeGateway = startFakeGateway(gateway, {
      'GET /v1/balance': [{ status: 200, body: { balanceCredits: 100 } }],
      'GET /v1/capabilities': [{ status: 200, body: { operations: { imageGenerate: true } } }],
      'GET /v1/catalog': [{ status: 200, body: { maintenance: { enabled: false, message: '' }, flags: { imageGenerate: true }, models: [model] } }],
    });
    try {
      const { port: gatewayPort } = await fakeGateway.ready;
      const snapshot = (referencePaths) => ({ model: 'img-a', prompt: '续作提示词：红色椅子', brief: '椅子海报', negative: '', aspect: '3:4', resolution: '2K', standardName: '未指定', standardVersion: 1, mediaType: 'image', referencePaths, useReferenceImages: true, count: 1 });
      const prepare = (home) => {
        const [result, reference] = seedImages(home, 2);
        const missing = path.join(home, '.lumidra', 'assets', 'history', 'gone.png');
        fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
        seedWorkspace(home, {
          history: [
            imageRecord(0, 3600_000, result, { brief: '椅子海报', prompt: '续作提示词：红色椅子', generation: snapshot([reference]) }),
            imageRecord(1, 2 * 3600_000, result, { brief: '缺图方案', generation: snapshot([missing]) }),
          ],
        });
      };
      const projectFiles = (home) => {
        const root = path.join(home, '.lumidra', 'projects');
        if (!fs.existsSync(root)) return [];
        return fs.readdirSync(root).map((d) => path.join(root, d, 'project.json')).filter((f) => fs.existsSync(f));
      };
      await withHost(['--gateway', `127.0.0.1:${gatewayPort}`, '--gateway-ca', fakeGateway.ca], prepare, async ({ page, home }) => {
        await openHistory(page);
        const cards = page.locator('[aria-label="生图记录"] .history-card');
        const continueFrom = async (n) => {
          await cards.nth(n).getByRole('button', { name: '查看详情' }).click();
          await page.getByRole('dialog', { name: '生图详情' }).getByRole('button', { name: '基于此方案继续' }).click();
          const dialog = page.locator('.history-continuation-dialog');
          await dialog.getByText('恢复原参考素材（1 张）').waitFor();
          return dialog;
        };

        // A missing reference file: the dialog says so and stays; no project is written.
        const refused = await continueFrom(1);
        await refused.getByRole('button', { name: '建立待编辑方案' }).click();
        await refused.getByRole('alert').getByText('原参考文件缺失或不可用。请检查文件，或取消恢复原参考素材后继续。').waitFor();
        assertEqual(projectFiles(home).length, 0, 'no project written for the missing reference');
        await refused.getByRole('button', { name: '取消' }).click();
        await page.getByRole('dialog', { name: '生图详情' }).getByRole('button', { name: '关闭编辑窗口' }).click();

        const dialog = await continueFrom(0);
        await dialog.getByText('画幅 / 分辨率').waitFor();
        await page.screenshot({ path: `${runner.artifacts}/history-continuation.png` });
        await dialog.getByRole('button', { name: '建立待编辑方案' }).click();
        await page.getByText('已恢复待编辑方案，请检查参数与素材后手动生成。').waitFor({ timeout: 15000 });
        const [file] = await until('the continued project on disk', async () => (projectFiles(home).length === 1 ? projectFiles(home) : null));
        const stored = JSON.parse(fs.readFileSync(file, 'utf8'));
        assertEqual(stored.name, '续作 · 椅子海报', 'the project name');
        const nodes = stored.canvas.nodes;
        assertEqual(nodes.map((n) => n.type), ['generate', 'image'], 'the generator and its reference');
        assertEqual(nodes[0].data.prompt, '续作提示词：红色椅子', "the record's prompt");
        assertEqual([nodes[0].data.model, nodes[0].data.aspect, nodes[0].data.resolution], ['img-a', '3:4', '2K'], 'the saved parameters');
        assert(fs.existsSync(nodes[1].data.localPath), 'the reference imported into the asset store');
        assertEqual(stored.canvas.edges.map((e) => [e.source, e.target]), [[nodes[1].id, nodes[0].id]], 'the reference edge');

        // The canvas page shows the new project with the plan's nodes.
        await page.locator('.project-canvas-name').getByText('续作 · 椅子海报').waitFor();
        await page.locator('.react-flow__node .canvas-node--generate').waitFor();
        assertEqual(await page.locator('.react-flow__node .canvas-node').count(), 2, 'the plan on the canvas');
        // The generator alone is selected and framed in the view.
        await page.locator('.react-flow__node.selected .canvas-node--generate').waitFor();
        assertEqual(await page.locator('.react-flow__node.selected').count(), 1, 'only the generator selected');
        await framedInView(page, '.react-flow__node.selected');

        // The new project is the open canvas: back on the history, the record's details offer adding to it.
        await page.locator('.sidebar-item[data-page="history"]').click();
        await cards.nth(0).getByRole('button', { name: '查看详情' }).click();
        const details = page.getByRole('dialog', { name: '生图详情' });
        await details.getByText('当前画布：续作 · 椅子海报').waitFor();
        assertEqual(await details.getByRole('button', { name: '加入当前画布' }).getAttribute('title'), '加入“续作 · 椅子海报”，每张结果建立一个素材节点', 'the canvas title');
        await details.getByRole('button', { name: '加入当前画布' }).click();
        await page.getByText('已向“续作 · 椅子海报”加入 1 张素材图片。').waitFor({ timeout: 15000 });
        const added = JSON.parse(fs.readFileSync(file, 'utf8'));
        assertEqual(added.canvas.nodes.map((n) => n.type), ['generate', 'image', 'image'], 'the result image added as a node');
        assertEqual(added.revision, stored.revision + 1, 'saved once more');
      });
    } finally {
      await fakeGateway.stop();
    }
  });
}
