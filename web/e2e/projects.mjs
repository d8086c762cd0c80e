// The projects page against the test host: create, rename, open, autosave
// to "project.json", a save over a file changed behind the page (merged, or
// refused with the conflict text and nothing lost), export and import of a
// bundle, trash, restore and permanent deletion; nodes a stored canvas holds
// that cannot be read are counted and the file kept beside itself.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { readWorkspace } from './seed.mjs';
import { framedInView, openApp, startTestHost, testPost, until, withHostApp } from './testhost.mjs';

const projectsRoot = (home) => path.join(home, '.lumidra', 'projects');

/** The project files on disk by project name. */
function projectFiles(home) {
  const root = projectsRoot(home);
  if (!fs.existsSync(root)) return [];
  return fs
    .readdirSync(root)
    .map((d) => path.join(root, d, 'project.json'))
    .filter((f) => fs.existsSync(f))
    .map((file) => ({ file, doc: JSON.parse(fs.readFileSync(file, 'utf8')) }));
}
const stored = (home, name) => projectFiles(home).find((p) => p.doc.name === name);

/** Another writer: the stored project replaced (atomically) with one revision more. */
function writeBehind(file, change) {
  const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
  change(doc.canvas);
  doc.revision += 1;
  doc.updatedAt = new Date().toISOString();
  const temp = `${file}.other`;
  fs.writeFileSync(temp, JSON.stringify(doc));
  fs.renameSync(temp, file);
  return doc.revision;
}

/** "新建项目" from the rail, opened on its canvas. */
async function createAndOpen(page, name) {
  await page.locator('.sidebar-item[data-page="projects"]').click();
  await page.getByRole('button', { name: '新建项目' }).first().click();
  await page.getByRole('textbox', { name: '项目名称' }).fill(name);
  await page.getByRole('button', { name: '创建并打开' }).click();
  await page.locator('.project-canvas-name').getByText(name).waitFor();
  // the canvas comes in its own chunk, after the frame
  await page.locator('.project-canvas-page:not([hidden]) .react-flow__pane').waitFor();
}

const textNode = (id, text, x) => ({ id, type: 'text', position: { x, y: 0 }, data: { text } });

/** The test host started again on `home` with the app open (openApp's `options`); both end after `body`. */
async function withRestartedApp(binary, home, options, body) {
  const started = startTestHost(binary, [], () => {}, { home });
  let browser = null;
  try {
    const host = await started.ready;
    let page;
    ({ browser, page } = await openApp(host, options));
    await body(page);
  } finally {
    await browser?.close();
    await started.stop();
  }
}

export async function projectsSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('projects page', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  await runner.test('projects: create two, rename, open and autosave; a file changed behind the page is merged or refused with nothing lost; export, import as a copy, trash, restore, delete for good', async () => {
    const started = startTestHost(binary, []);
    let browser = null;
    const exportDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-export-'));
    try {
      const host = await started.ready;
      const home = started.home;
      let page;
      ({ browser, page } = await openApp(host, { before: (p) => p.addInitScript(() => (globalThis.__LUMIDRA_AUTOSAVE_MS = 300)) }));
      const edit = (change) => page.evaluate(change);
      const notice = (text) => page.locator('.toast').getByText(text, { exact: false }).first().waitFor({ timeout: 15000 });

      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByText('从第一个本地项目开始').waitFor();
      for (const name of ['项目甲', '项目乙']) {
        await page.getByRole('button', { name: '新建项目' }).first().click();
        await page.getByRole('textbox', { name: '项目名称' }).fill(name);
        await page.getByRole('button', { name: '创建并打开' }).click();
        await page.locator('.project-canvas-name').getByText(name).waitFor();
        await page.getByRole('button', { name: '返回项目列表' }).click();
        await page.getByRole('button', { name: `打开项目 ${name}` }).waitFor();
      }
      await page.getByText('2 个项目').waitFor();
      // Newest first.
      const names = await page.locator('.project-row .project-name').allTextContents();
      assertEqual(names, ['项目乙', '项目甲'], 'the list, newest first');

      // Rename: a blank name is refused, the new name reaches the disk.
      const rowOf = (name) => page.locator(`.project-row[data-project-id="${stored(home, name).doc.id}"]`);
      const row = rowOf('项目甲');
      await row.getByRole('button', { name: '重命名' }).click();
      await row.getByRole('textbox', { name: '新的项目名称' }).fill('   ');
      await row.getByRole('button', { name: '保存名称' }).click();
      await row.getByText('请输入项目名称').waitFor();
      await row.getByRole('textbox', { name: '新的项目名称' }).fill('项目甲·改');
      await row.getByRole('button', { name: '保存名称' }).click();
      await page.getByRole('button', { name: '打开项目 项目甲·改' }).waitFor();
      const renamed = await until('the renamed project on disk', async () => stored(home, '项目甲·改'));
      assertEqual(renamed.doc.revision, 2, 'a rename is a revision');

      // Open and change it; the autosave writes the next revision.
      await page.getByRole('button', { name: '打开项目 项目甲·改' }).click();
      await page.locator('.project-canvas-page:not([hidden]) .react-flow__pane').waitFor();
      await edit(() => globalThis.__lumidraProjects.current().setNodes((nodes) => [...nodes, { id: 'n0', type: 'text', position: { x: 0, y: 0 }, data: { text: '第一段' } }, { id: 'n1', type: 'text', position: { x: 400, y: 0 }, data: { text: '第二段' } }]));
      await page.locator('[data-node-id="n1"]').waitFor();
      const saved = await until('the autosave on disk', async () => {
        const p = stored(home, '项目甲·改');
        return p.doc.revision === 3 ? p : null;
      });
      assertEqual(saved.doc.canvas.nodes.map((n) => n.data.text), ['第一段', '第二段'], 'the saved nodes');
      await page.locator('.project-save-state').getByText('已保存到本机').waitFor();
      await until('the checkpoint cleared', async () => (readWorkspace(home).projectCheckpoints ?? []).length === 0);

      // Another writer moved n0; the page changes n1: both survive.
      const behind = writeBehind(saved.file, (canvas) => (canvas.nodes.find((n) => n.id === 'n0').position = { x: -120, y: 40 }));
      await edit(() => globalThis.__lumidraProjects.current().setNodes((nodes) => nodes.map((n) => (n.id === 'n1' ? { ...n, data: { ...n.data, text: '第二段·页面' } } : n))));
      const merged = await until('the merged save on disk', async () => {
        const p = stored(home, '项目甲·改');
        return p.doc.revision === behind + 1 ? p : null;
      }, 15000);
      const byId = (doc, id) => doc.canvas.nodes.find((n) => n.id === id);
      assertEqual(byId(merged.doc, 'n0').position, { x: -120, y: 40 }, "the other writer's move");
      assertEqual(byId(merged.doc, 'n1').data.text, '第二段·页面', "the page's edit");

      // Export, then import the bundle as a copy.
      await page.getByRole('button', { name: '返回项目列表' }).click();
      await testPost(host, '/__test__/dialog-answers', [[exportDir]]);
      await rowOf('项目甲·改').getByRole('button', { name: '导出' }).click();
      await notice('项目备份已导出：');
      const bundle = fs.readdirSync(exportDir).find((d) => d.endsWith('.lumidra-project'));
      assert(bundle, `a bundle folder in ${exportDir}`);
      await testPost(host, '/__test__/dialog-answers', [[path.join(exportDir, bundle)]]);
      await page.getByRole('button', { name: '导入备份' }).click();
      await notice('已导入项目：');
      await page.getByText('3 个项目').waitFor();
      const copies = projectFiles(home).filter((p) => p.doc.canvas.nodes.some((n) => n.id === 'n1'));
      assertEqual(copies.length, 2, 'the original and the imported copy');
      assert(copies[0].doc.id !== copies[1].doc.id, 'the copy has its own id');

      // Trash, restore, trash again and delete for good.
      const idOf = stored(home, '项目乙').doc.id;
      const otherRow = () => page.locator(`.project-row[data-project-id="${idOf}"]`);
      await testPost(host, '/__test__/dialog-answers', [true]);
      await otherRow().getByRole('button', { name: '移到回收站' }).click();
      await notice('已将项目移到回收站：项目乙');
      await page.getByRole('button', { name: '回收站 (1)' }).click();
      const trash = page.getByRole('region', { name: '回收站' });
      await trash.getByRole('button', { name: '恢复项目' }).click();
      await notice('已恢复项目：项目乙');
      await otherRow().waitFor();
      await testPost(host, '/__test__/dialog-answers', [true]);
      await otherRow().getByRole('button', { name: '移到回收站' }).click();
      await trash.getByText('项目乙').waitFor();
      await testPost(host, '/__test__/dialog-answers', [true]);
      await trash.getByRole('button', { name: '永久删除' }).click();
      await notice('已永久删除项目：项目乙');
      await trash.getByText('回收站为空').waitFor();
      assert(!projectFiles(home).some((p) => p.doc.id === idOf), 'the deleted project is gone from disk');

      // Both sides change the same text: the conflict text, the other writer's file untouched, the page's text in the checkpoint.
      await page.getByRole('button', { name: '打开项目 项目甲·改', exact: true }).click();
      await page.locator('[data-node-id="n1"]').waitFor();
      const current = stored(home, '项目甲·改');
      const theirs = writeBehind(current.file, (canvas) => (canvas.nodes.find((n) => n.id === 'n1').data.text = '第二段·别处'));
      await edit(() => globalThis.__lumidraProjects.current().setNodes((nodes) => nodes.map((n) => (n.id === 'n1' ? { ...n, data: { ...n.data, text: '第二段·再改' } } : n))));
      await notice('项目内容存在并发修改，结果已保留，未覆盖 .nodes[n1].data.text');
      await page.locator('.project-save-state').getByText('保存失败').waitFor();
      const after = stored(home, '项目甲·改');
      assertEqual([after.doc.revision, byId(after.doc, 'n1').data.text], [theirs, '第二段·别处'], 'the stored project as the other writer left it');
      const checkpoint = (readWorkspace(home).projectCheckpoints ?? []).find((c) => c.projectId === after.doc.id);
      assert(checkpoint, 'a checkpoint for the unsaved edit');
      assertEqual(checkpoint.canvas.nodes.find((n) => n.id === 'n1').data.text, '第二段·再改', "the page's edit kept in the checkpoint");
      await page.screenshot({ path: `${runner.artifacts}/projects-conflict.png` });
    } finally {
      await browser?.close();
      await started.stop();
      fs.rmSync(exportDir, { recursive: true, force: true });
    }
  });

  await runner.test('on the canvas: a dropped bundle becomes a new project and the canvas stays; files dropped on a folder node become its materials; two results compare in the viewer; a node asked for is selected and framed', async () => {
    const started = startTestHost(binary, []);
    let browser = null;
    const work = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-canvas-drop-'));
    try {
      const host = await started.ready;
      const home = started.home;
      let page;
      ({ browser, page } = await openApp(host, { before: (p) => p.addInitScript(() => (globalThis.__LUMIDRA_AUTOSAVE_MS = 300)) }));
      const notice = (text) => page.locator('.toast').getByText(text, { exact: false }).first().waitFor({ timeout: 15000 });
      const drop = async (paths, x, y) => {
        const event = `/__test__/emit?event=${encodeURIComponent('lumidra://file-drop')}`;
        await testPost(host, event, { type: 'enter', paths, position: { x, y } });
        await testPost(host, event, { type: 'over', position: { x, y } });
        await testPost(host, event, { type: 'drop', paths, position: { x, y } });
      };
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('画布甲');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.react-flow__pane').waitFor();
      await page.getByRole('button', { name: '返回项目列表' }).click();
      await testPost(host, '/__test__/dialog-answers', [[work]]);
      await page.getByRole('button', { name: '导出' }).click();
      await notice('项目备份已导出：');
      const bundle = path.join(work, fs.readdirSync(work).find((d) => d.endsWith('.lumidra-project')));
      await page.getByRole('button', { name: '打开项目 画布甲' }).click();
      await page.locator('.react-flow__pane').waitFor();

      await drop([`${bundle}/`], 600, 400);
      await notice('正在作为新项目导入工作流备份；当前画布不会被覆盖。');
      await notice('已导入项目：');
      await until('the imported copy on disk', async () => projectFiles(home).length === 2);
      await page.locator('.project-canvas-name').getByText('画布甲').waitFor();
      assertEqual(await page.locator('.react-flow__node').count(), 0, 'nothing landed on the open canvas');

      // 生成 (2), 内容 (3), then 技能流程: 文件夹
      await page.mouse.dblclick(400, 300);
      await page.getByRole('menu', { name: '新建节点' }).waitFor();
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
      await page.keyboard.press('Enter');
      const folder = page.locator('.react-flow__node-folder');
      await folder.waitFor();
      const material = path.join(work, '说明.md');
      fs.writeFileSync(material, '# 说明\n夏季主图的要求。\n');
      const box = await folder.boundingBox();
      await drop([material], box.x + box.width / 2, box.y + box.height / 2);
      const saved = await until('the material in project.json', async () => {
        const doc = stored(home, '画布甲')?.doc;
        const node = doc?.canvas.nodes.find((n) => n.type === 'folder');
        return node?.data.materials?.length === 1 ? node : null;
      });
      assertEqual([saved.data.materials[0].name, saved.data.status], ['说明.md', 'ready'], 'the folder holds the dropped file');
      assertEqual(await page.locator('.react-flow__node-image').count(), 0, 'no image node for a folder drop');

      // Two results, selected: "比较结果 2" opens them side by side.
      const picture = (id, x) => ({ id, type: 'image', position: { x, y: 400 }, width: 240, height: 240, selected: true, data: { localPath: `/nowhere/${id}.png` } });
      await page.evaluate((made) => globalThis.__lumidraProjects.current().setNodes((nodes) => [...nodes.map((n) => ({ ...n, selected: false })), ...made]), [picture('p1', 0), picture('p2', 300)]);
      await page.locator('.canvas-selection-toolbar').getByRole('button', { name: '比较结果 2' }).click();
      const viewer = page.locator('.proofing-viewer');
      await viewer.getByRole('heading', { name: 'A/B 对比' }).waitFor();
      await page.keyboard.press('Escape');
      await viewer.waitFor({ state: 'detached' });

      // A node far outside the view, asked for (as the history does): selected alone and framed.
      await page.evaluate(() => {
        const projects = globalThis.__lumidraProjects;
        projects.current().setNodes((nodes) => [...nodes, { id: 'far', type: 'text', position: { x: 6000, y: 4000 }, data: { text: '远处' } }]);
        projects.requestFocus(projects.current().document.id, ['far']);
      });
      await page.locator('.react-flow__node.selected[data-id="far"]').waitFor();
      assertEqual(await page.locator('.react-flow__node.selected').count(), 1, 'only the asked-for node selected');
      await framedInView(page, '.react-flow__node[data-id="far"]');
      await page.screenshot({ path: `${runner.artifacts}/projects-canvas-focus.png` });
    } finally {
      await browser?.close();
      await started.stop();
      fs.rmSync(work, { recursive: true, force: true });
    }
  });

  await runner.test('the canvas kept while another page shows: after a visit to 生图历史 the nodes, the selection, the view and Ctrl+Z are as they were; the transient panels closed; a second project keeps its own', () =>
    withHostApp(binary, [], () => {}, async ({ page }) => {
      const make = (name) => createAndOpen(page, name);
      const shown = page.locator('.project-canvas-page:not([hidden])');
      const reopen = async (name) => {
        await page.locator('.sidebar-item[data-page="projects"]').click();
        await page.getByRole('button', { name: `打开项目 ${name}` }).click();
        await shown.locator('.project-canvas-name').getByText(name).waitFor();
      };
      const textAt = async (x, y) => {
        await page.mouse.dblclick(x, y);
        await page.getByRole('menu', { name: '新建节点' }).waitFor();
        // 生成: 生成图片, 生成视频; 内容: 文本
        for (let i = 0; i < 2; i++) await page.keyboard.press('ArrowDown');
        await page.keyboard.press('Enter');
      };
      await make('往返甲');
      const nodes = shown.locator('.react-flow__node');
      await textAt(400, 300);
      await until('one node', async () => (await nodes.count()) === 1);
      await textAt(400, 560);
      await until('two nodes', async () => (await nodes.count()) === 2);
      await nodes.nth(0).locator('.canvas-node__head').click();
      // the view moved by a drag on the pane
      await page.mouse.move(900, 600);
      await page.mouse.down();
      await page.mouse.move(760, 520, { steps: 6 });
      await page.mouse.up();
      const transform = () => shown.locator('.react-flow__viewport').evaluate((el) => el.style.transform);
      const view = await transform();
      await page.keyboard.press('Control+f');
      await shown.getByRole('search', { name: '查找画布节点' }).waitFor();
      const selectedId = await shown.locator('.react-flow__node.selected').getAttribute('data-id');

      await page.locator('.sidebar-item[data-page="history"]').click();
      await page.locator('.kept-page:not([hidden])').waitFor();
      assertEqual(await shown.count(), 0, 'no canvas shows on the history page');
      assertEqual(await page.locator('.project-canvas-page[hidden] .react-flow__node').count(), 2, 'the hidden canvas keeps its nodes');
      await page.keyboard.press('Control+z');
      await page.keyboard.press('Delete');

      await reopen('往返甲');
      assertEqual(await nodes.count(), 2, 'keys on the other page reached no canvas');
      assertEqual(await shown.locator('.react-flow__node.selected').getAttribute('data-id'), selectedId, 'the selection');
      assertEqual(await transform(), view, 'the view');
      assertEqual(await shown.getByRole('search', { name: '查找画布节点' }).count(), 0, 'the find panel closed when the page was hidden');
      await shown.locator('[data-testid="canvas-flow"]').focus();
      await page.keyboard.press('Control+z');
      await until('the second node undone', async () => (await nodes.count()) === 1);

      // a second project: its own canvas; the first keeps its history behind it
      await make('往返乙');
      assertEqual(await nodes.count(), 0, 'the new project starts empty');
      await reopen('往返甲');
      assertEqual(await nodes.count(), 1, 'the first project as it was left');
      await shown.locator('[data-testid="canvas-flow"]').focus();
      await page.keyboard.press('Control+y');
      await until('the undone node redone', async () => (await nodes.count()) === 2);
      await page.screenshot({ path: `${runner.artifacts}/projects-canvas-kept.png` });
    }),
  );

  await runner.test('the bottom right at 1440 × 900, 1024 × 700 and 960 × 640: a notice stacks above the run summary, whose 关闭 stays clickable; a composer with no room below or above its node opens beside it, clear of the top tools, the run panels and its node\'s head', () =>
    withHostApp(binary, [], () => {}, async ({ page }) => {
      await createAndOpen(page, '角落');
      // a finished run: its summary stays at the bottom right until closed
      await page.evaluate((now) => {
        const runner = globalThis.__lumidraProjects.current();
        runner.setNodes(() => [{ id: 'g', type: 'generate', position: { x: 40, y: 90 }, width: 320, height: 320, data: { kind: 'generate', prompt: '主图', aspect: '1:1', count: 1 } }]);
        runner.setWorkflowSession({
          version: 1, runId: 'r1', dependencies: [['g', []]], inputs: { g: '' },
          run: { groupId: '__all__', name: '全部工作流', startedAt: now - 1000, finishedAt: now, stopped: false, steps: [{ id: 'g', state: 'succeeded', phase: '已完成', startedAt: now - 1000, finishedAt: now }] },
        });
      }, Date.now());
      const summary = page.locator('.canvas-workflow-summary');
      await summary.waitFor();
      // an error notice stays until it is closed
      void page.evaluate(() => globalThis.__lumidraProjects.open('no-such-project'));
      const toast = page.locator('.toast').filter({ hasText: '打开项目失败' });
      await toast.waitFor();
      const apart = (a, b) => a.x + a.width <= b.x || b.x + b.width <= a.x || a.y + a.height <= b.y || b.y + b.height <= a.y;
      const hit = (locator) => locator.evaluate((el) => {
        const r = el.getBoundingClientRect();
        const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
        return top === el || el.contains(top);
      });
      for (const [width, height] of [[1440, 900], [1024, 700], [960, 640]]) {
        await page.setViewportSize({ width, height });
        await until(`${width}: the notice above the summary`, async () => apart(await toast.boundingBox(), await summary.boundingBox()));
        assert(await hit(summary.getByRole('button', { name: '关闭' })), `${width}: 关闭 is not covered`);
        // the node's body from its top to near the canvas bottom: no room below or above it
        const canvas = await page.locator('.project-canvas-page:not([hidden]) .canvas-flow').boundingBox();
        await page.evaluate((h) => globalThis.__lumidraProjects.current().setNodes((ns) => ns.map((n) => ({ ...n, height: h, selected: false }))), canvas.height - 130);
        await page.locator('.react-flow__node[data-id="g"] .canvas-node__head').click();
        const dock = page.locator('.canvas-composer-dock--floating[style*="visible"]');
        await dock.waitFor();
        const box = await until(`${width}: the dock placed`, async () => {
          const b = await dock.boundingBox();
          return b && b.height > 0 ? b : null;
        });
        const head = await page.locator('.react-flow__node[data-id="g"] .canvas-node__head').boundingBox();
        const tools = await page.locator('.canvas-top-tools > *').evaluateAll((els) => els.map((el) => el.getBoundingClientRect().toJSON()));
        assert(apart(box, head), `${width}: the dock covers its node's head: ${JSON.stringify({ box, head })}`);
        assert(tools.every((t) => apart(box, t)), `${width}: the dock covers the top tools: ${JSON.stringify({ box, tools })}`);
        assert(apart(box, await summary.boundingBox()), `${width}: the dock covers the run summary`);
        assert(box.x >= canvas.x && box.y >= canvas.y && box.x + box.width <= canvas.x + canvas.width + 0.5 && box.y + box.height <= canvas.y + canvas.height + 0.5, `${width}: the dock inside the canvas`);
        await page.screenshot({ path: `${runner.artifacts}/projects-corner-${width}.png` });
        await dock.getByRole('button', { name: '关闭创作面板' }).click();
        await dock.waitFor({ state: 'detached' });
      }
      await summary.getByRole('button', { name: '关闭' }).click();
      await summary.waitFor({ state: 'detached' });
    }),
  );

  await runner.test('the save label: an edit held only in memory reads unsaved until its save has landed, and killed before that save the disk holds exactly what the label called saved', async () => {
    const started = startTestHost(binary, [], () => {}, { keepHome: true });
    const home = started.home;
    let browser = null;
    try {
      const host = await started.ready;
      let page;
      ({ browser, page } = await openApp(host));
      const label = page.locator('.project-save-state');
      const ids = () => stored(home, '标签测试').doc.canvas.nodes.map((n) => n.id);
      const add = (id) =>
        page.evaluate((id) => globalThis.__lumidraProjects.current().setNodes((nodes) => [...nodes, { id, type: 'text', position: { x: nodes.length * 300, y: 0 }, data: { text: id } }]), id);
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('标签测试');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.project-canvas-name').getByText('标签测试').waitFor();
      await label.getByText('已保存到本机').waitFor();

      // The autosave is a minute away: the label says the edit is not saved yet.
      await add('u1');
      await page.locator('[data-node-id="u1"]').waitFor();
      await label.getByText('有未保存的修改').waitFor();
      assertEqual(await label.getAttribute('data-state'), 'unsaved', 'the state while the edit is only in memory');
      assertEqual(ids(), [], 'nothing on disk yet');

      // Moved and moved back: the same content as saved reads saved again.
      await page.evaluate(() => {
        const runner = globalThis.__lumidraProjects.current();
        runner.setNodes((nodes) => nodes.filter((n) => n.id !== 'u1'));
      });
      await label.getByText('已保存到本机').waitFor();
      await add('u1');
      await label.getByText('有未保存的修改').waitFor();

      await page.evaluate(() => globalThis.__lumidraProjects.current().persist());
      await label.getByText('已保存到本机').waitFor();
      assertEqual(ids(), ['u1'], 'the saved edit on disk');

      await add('u2');
      await label.getByText('有未保存的修改').waitFor();
      const before = await label.textContent();
      await started.stop('SIGKILL');
      assertEqual(before, '有未保存的修改', 'the label at the kill');
      assertEqual(ids(), ['u1'], 'the disk holds what was called saved, and the unsaved edit is not claimed');
    } finally {
      await browser?.close();
      await started.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });

  await runner.test('crash: the host killed with SIGKILL during a stream of edits and autosaves; started again, every change the page showed as saved is in the project and the checkpoint brings back the rest it held', async () => {
    const first = startTestHost(binary, [], () => {}, { keepHome: true });
    const home = first.home;
    let browser = null;
    try {
      const host = await first.ready;
      let page;
      ({ browser, page } = await openApp(host, { before: (p) => p.addInitScript(() => (globalThis.__LUMIDRA_AUTOSAVE_MS = 100)) }));
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('崩溃测试');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.project-canvas-name').getByText('崩溃测试').waitFor();
      // Edits keep coming; the page notes what its runner reports as saved (the acknowledged document).
      await page.evaluate(() => {
        const runner = globalThis.__lumidraProjects.current();
        globalThis.__saved = [];
        runner.subscribe(() => {
          if (runner.saveState === 'saved') globalThis.__saved = runner.document.canvas.nodes.map((n) => n.id);
        });
        let k = 0;
        globalThis.__edits = setInterval(() => {
          k += 1;
          runner.setNodes((nodes) => [...nodes, { id: `k${k}`, type: 'text', position: { x: k * 10, y: 0 }, data: { text: `第 ${k} 次` } }]);
        }, 20);
      });
      await until('a few autosaves', async () => (stored(home, '崩溃测试')?.doc.revision ?? 0) >= 4, 15000);
      await first.stop('SIGKILL');
      const saved = await page.evaluate(() => (clearInterval(globalThis.__edits), globalThis.__saved));
      await browser.close();
      browser = null;
      assert(saved.length > 0, 'the page saw saves before the kill');
      const checkpoint = (readWorkspace(home).projectCheckpoints ?? [])[0];
      const held = checkpoint ? checkpoint.canvas.nodes.map((n) => n.id) : [];

      await withRestartedApp(binary, home, {}, async (page) => {
        await page.locator('.sidebar-item[data-page="projects"]').click();
        await page.getByRole('button', { name: '打开项目 崩溃测试' }).click();
        await page.locator('.project-canvas-name').getByText('崩溃测试').waitFor();
        const onDisk = new Set(stored(home, '崩溃测试').doc.canvas.nodes.map((n) => n.id));
        const missing = saved.filter((id) => !onDisk.has(id));
        assertEqual(missing, [], 'every node the page showed as saved is in project.json');
        const shown = new Set(await page.evaluate(() => globalThis.__lumidraProjects.current().nodes.map((n) => n.id)));
        assertEqual(held.filter((id) => !shown.has(id)), [], "every node of the checkpoint is back on the canvas");
        await until('the checkpoint merged and cleared', async () => (readWorkspace(home).projectCheckpoints ?? []).length === 0);
      });
    } finally {
      await browser?.close();
      await first.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
  await runner.test('a stored canvas with nodes this version cannot read: opening it says how many, and the file as it was is kept beside it before the first save replaces it', async () => {
    const first = startTestHost(binary, [], () => {}, { keepHome: true });
    const home = first.home;
    let browser = null;
    try {
      const host = await first.ready;
      let page;
      ({ browser, page } = await openApp(host));
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('旧版节点');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.project-canvas-name').getByText('旧版节点').waitFor();
      await browser.close();
      browser = null;
      await first.stop();

      // A later version's file: one node of a kind unknown here, one with a text position, one repeated id.
      const { file } = stored(home, '旧版节点');
      const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
      doc.canvas.nodes = [
        textNode('t1', '留下的文字', 0),
        { id: 'h1', type: 'hologram', position: { x: 400, y: 0 }, data: { beam: 3 } },
        { id: 't2', type: 'text', position: { x: '800', y: 0 }, data: { text: '位置是文字' } },
        textNode('t1', '重复的编号', 1200),
      ];
      fs.writeFileSync(file, JSON.stringify(doc));
      const original = fs.readFileSync(file, 'utf8');
      const kept = path.join(path.dirname(file), `project.r${doc.revision}.original.json`);

      await withRestartedApp(binary, home, { before: (p) => p.addInitScript(() => (globalThis.__LUMIDRA_AUTOSAVE_MS = 300)) }, async (page) => {
        await page.locator('.sidebar-item[data-page="projects"]').click();
        await page.getByRole('button', { name: '打开项目 旧版节点' }).click();
        await page.locator('.project-canvas-name').getByText('旧版节点').waitFor();
        await page.locator('.toast', { hasText: '项目「旧版节点」有 3 个节点无法读取，未显示在画布上；原文件已另存为' }).first().waitFor({ timeout: 15000 });
        assert((await page.locator('.toast').allTextContents()).some((t) => t.includes(kept)), `the notice names the kept file ${kept}`);
        assertEqual(fs.readFileSync(kept, 'utf8'), original, 'the file as it was, beside it');
        await page.locator('[data-node-id="t1"]').waitFor();

        // The first save after an edit replaces project.json without the unreadable nodes; the kept file stays as it was.
        await page.evaluate((node) => globalThis.__lumidraProjects.current().setNodes((nodes) => [...nodes, node]), textNode('t3', '新加的', 400));
        // (the canvas as read may be saved once before the edit reaches a save)
        const saved = await until('the edit saved', async () => {
          const now = stored(home, '旧版节点').doc;
          return now.revision > doc.revision && now.canvas.nodes.some((n) => n.id === 't3') ? now : null;
        }, 15000);
        assertEqual(saved.canvas.nodes.map((n) => n.id), ['t1', 't3'], 'what the canvas could read, and the edit');
        assertEqual(fs.readFileSync(kept, 'utf8'), original, 'the kept file unchanged by the save');
      });
    } finally {
      await browser?.close();
      await first.stop();
      fs.rmSync(home, { recursive: true, force: true });
    }
  });
}
