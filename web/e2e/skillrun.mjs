// Skills at work, as a user meets them, against the test host and the fake
// gateway: the skill goes onto the canvas from the skills page, a folder of
// materials (a DOCX, an XLSX and a picture) feeds it, the plan is confirmed,
// a text step and a split step run, and the delivery lands on disk with its
// manifest and a Word copy that opens; a short video among the materials is
// read as frames drawn through the media endpoint; an image step generates
// through the gateway on a hidden node and its picture is delivered; the
// skill assistant's change is a new version that "撤销 AI 修改" takes back;
// a run's report goes out with no canvas shown and again once back online.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openNewProject, PNG, storedZip } from './assistant.mjs';
import { dragBetween } from './canvas.mjs';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { testPost, until, withGatewayApp } from './testhost.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
// 1 s, 64 x 64, VP8 (made as tests/platform/media_test.cc says)
const CLIP = path.join(here, '..', '..', 'tests', 'platform', 'fixtures', 'clip-64.webm');

const T0 = '2026-12-01T00:00:00.000Z';
const draft = { name: '新品卖点', description: '按材料写卖点并切图', instructions: '读材料，写卖点，把主图切成四张。', inputHint: '', outputHint: '', referenceNotes: '', standardIds: [] };
const skill = {
  id: '5b1f2c1e-8d2a-4a3e-9d8e-0000000000bb',
  draft,
  publishedVersion: 1,
  revisions: [{ ...draft, version: 1, publishedAt: T0 }],
  status: 'published',
  createdAt: T0,
  updatedAt: T0,
};

const DOCX_TEXT = '春季新品：轻量保温杯';
const XLSX_TEXT = '容量 480ml';
const docx = () =>
  storedZip([
    ['[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'],
    ['word/document.xml', `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>${DOCX_TEXT}</w:t></w:r></w:p></w:body></w:document>`],
  ]);
const xlsx = () =>
  storedZip([
    ['[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/></Types>'],
    ['xl/workbook.xml', '<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="规格" sheetId="1" r:id="rId1"/></sheets></workbook>'],
    ['xl/_rels/workbook.xml.rels', '<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/></Relationships>'],
    ['xl/worksheets/sheet1.xml', `<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData><row r="1"><c r="A1" t="inlineStr"><is><t>${XLSX_TEXT}</t></is></c></row></sheetData></worksheet>`],
  ]);

const plan = {
  title: '卖点与切图',
  summary: '一段卖点文字和四张切图',
  steps: [
    { id: 'copy', title: '卖点文案', type: 'text', instruction: '按材料写三条卖点', dependsOn: [], format: 'md' },
    { id: 'tiles', title: '主图切片', type: 'split', instruction: '把主图切成四张', dependsOn: [], rows: 2, columns: 2 },
  ],
};
const TASK = '3c9e1a2b-7d4f-4e61-9a0b-1c2d3e4f5a6b';
const IMAGE_MODEL = { id: 'img-a', name: '图像 A', shortName: '图像 A', mediaType: 'image', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'], prices: [{ quality: '2k', credits: 10 }] };
const COPY = '# 卖点\n\n- 轻量\n- 480ml 大容量\n- 保温 12 小时\n';

const event = (value) => ({ data: `data: ${JSON.stringify(value)}\n\n` });
const result = (value) => ({ status: 200, pieces: [event({ type: 'stage', stage: 'answering' }), event({ type: 'result', result: value })] });
const script = {
  'GET /v1/balance': [{ status: 200, body: { balanceCredits: 1000 } }],
  'GET /v1/capabilities': [{ status: 200, body: { operations: {} } }],
  'GET /v1/catalog': [{ status: 200, body: { maintenance: { enabled: false, message: '' }, flags: {}, models: [] } }],
  'POST /v1/assistant/chat': [result({ reply: '计划已拟定。', plan }), result({ reply: '卖点已写好。', content: COPY })],
  'POST /v1/skill-runs': [{ status: 200, body: { ok: true } }],
};

/** The gateway of a media run: the models in the catalogue, the assistant's replies, and one finished task per id in turn. */
function mediaScriptFor(models, chats, taskIds) {
  const tasks = {};
  for (const id of taskIds) {
    tasks[`GET /v1/tasks/${id}`] = [{ status: 200, body: { id, status: 'succeeded', model: 'img-a', prompt: '主图', mediaType: 'image', items: [{ index: 0, status: 'succeeded', resultUrl: `https://dl.example.net/${id}/x` }], reservedCents: 10, createdAt: T0, completedAt: T0 } }];
    tasks[`GET /v1/tasks/${id}/items/0/image`] = [{ status: 200, bodyBase64: PNG, headers: { 'Content-Type': 'image/png' } }];
  }
  return {
    ...script,
    'GET /v1/balance': [{ status: 200, body: { balanceCredits: 100000 } }],
    'GET /v1/capabilities': [{ status: 200, body: { operations: { imageGenerate: true } } }],
    'GET /v1/catalog': [{ status: 200, body: { maintenance: { enabled: false, message: '' }, flags: { imageGenerate: true }, models } }],
    'POST /v1/assistant/chat': chats,
    'POST /v1/tasks': taskIds.map((taskId) => ({ status: 201, body: { taskId, status: 'queued', reservedCents: 10, createdAt: T0 } })),
    'POST /v1/tasks/lookup': [{ status: 200, body: { items: [] } }],
    'GET /v1/tasks': [{ status: 200, body: { items: [] } }],
    ...tasks,
  };
}

function prepareHome(home) {
  fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
  fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
  fs.writeFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), JSON.stringify({ schemaVersion: 1, revision: 0, skills: [skill], sessions: [], runs: [] }));
  const files = path.join(home, 'files');
  fs.mkdirSync(files, { recursive: true });
  fs.writeFileSync(path.join(files, '新品说明.docx'), docx());
  fs.writeFileSync(path.join(files, '规格表.xlsx'), xlsx());
  fs.writeFileSync(path.join(files, '主图.png'), Buffer.from(PNG, 'base64'));
  fs.copyFileSync(CLIP, path.join(files, '开箱.webm'));
  fs.mkdirSync(path.join(home, '交付'), { recursive: true });
}

/** A new project with the skill put on its canvas from the skills page: the skill node and its output folder. */
async function skillOnNewCanvas(page, project) {
  await openNewProject(page, project);
  await page.locator('.sidebar-item[data-page="skills"]').click();
  await page.getByRole('heading', { name: '技能库' }).waitFor();
  await page.locator('[aria-label="技能列表"]').getByText('新品卖点').first().click();
  await page.getByRole('button', { name: '添加到画布' }).click();
  const skillNode = page.locator('.react-flow__node-skill');
  const output = page.locator('.react-flow__node-folder');
  await skillNode.waitFor();
  await output.waitFor();
  return { skillNode, output };
}

/** Picks `option` from the select named `field` inside `scope`. */
async function chooseOption(page, scope, field, option) {
  await scope.getByRole('button', { name: field, exact: true }).click();
  await page.getByRole('listbox').getByRole('option', { name: option, exact: true }).click();
}

/** The skill put on a new project's canvas from the skills page, fed by an input folder holding `files` (names under the home's "files"), delivering into "交付". */
async function skillWithMaterials(page, host, home, project, files) {
  const { skillNode, output } = await skillOnNewCanvas(page, project);

  // An input folder from the create menu, connected into the skill.
  const pane = await page.locator('.react-flow__pane').boundingBox();
  await page.mouse.dblclick(pane.x + 20, pane.y + 400);
  await page.getByRole('menu', { name: '新建节点' }).getByRole('menuitem', { name: /^文件夹/ }).click();
  await until('two folder nodes', async () => ((await output.count()) === 2 ? true : null));
  const byId = async (locator) => page.locator(`.react-flow__node[data-id="${await locator.getAttribute('data-id')}"]`);
  const input = await byId(output.filter({ hasText: '添加输入文件' }));
  await dragBetween(page, input.locator('.react-flow__handle.source'), skillNode.locator('.react-flow__handle.target'));
  await page.locator('.react-flow__edge').nth(1).waitFor();

  await testPost(host, '/__test__/dialog-answers', [files.map((name) => path.join(home, 'files', name))]);
  await input.getByRole('button', { name: '添加文件', exact: true }).click();
  await input.getByText(`${files.length} 项材料`).waitFor();

  const target = path.join(home, '交付');
  const delivery = await byId(output.filter({ hasText: '设置输出位置' }));
  await testPost(host, '/__test__/dialog-answers', [[target]]);
  await delivery.getByRole('button', { name: '选择输出位置' }).click();
  await delivery.getByText('等待输出').waitFor();
  return { skillNode, delivery, target };
}

/** A home for media runs: generated pictures land in its "out". */
function prepareMediaHome(home) {
  prepareHome(home);
  fs.mkdirSync(path.join(home, 'out'), { recursive: true });
  fs.writeFileSync(path.join(home, '.lumidra', 'config.json'), JSON.stringify({ output_dir: path.join(home, 'out') }));
}

/** The width and height a PNG file's header gives, or null. */
function pngSize(file) {
  const bytes = fs.readFileSync(file);
  return bytes.subarray(1, 4).toString('latin1') === 'PNG' ? [bytes.readUInt32BE(16), bytes.readUInt32BE(20)] : null;
}

export async function skillRunSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!binary || !gateway) {
    runner.skip('skill run on the canvas', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }

  await runner.test('a skill on the canvas reads a DOCX, an XLSX and a picture, runs its confirmed plan and delivers into the chosen folder', async () => {
    await withGatewayApp({ host: binary, gateway }, script, prepareHome, async ({ host, home, page, fake }) => {
      const { skillNode, delivery, target } = await skillWithMaterials(page, host, home, '技能项目', ['新品说明.docx', '规格表.xlsx', '主图.png']);

      await skillNode.getByRole('button', { name: '开始' }).click();
      const confirm = page.locator('.skill-run-confirmation');
      await confirm.waitFor({ timeout: 20000 });
      await confirm.getByText('Markdown 文档 1').waitFor();
      await confirm.getByText('图片 4').waitFor();
      await page.screenshot({ path: path.join(runner.artifacts, 'skillrun-confirmation.png') });
      await confirm.getByRole('button', { name: '确认并开始' }).click();

      await delivery.getByText('输出已就绪').waitFor({ timeout: 30000 });
      await skillNode.getByText('已完成').waitFor();
      // The folder's save version is named as such beside the skill's own "v1".
      await delivery.getByText(/新品卖点 v1 · 保存版本 v1$/).waitFor();
      await page.screenshot({ path: path.join(runner.artifacts, 'skillrun-delivered.png') });
      await skillNode.getByRole('button', { name: '查看结果' }).click();
      const planDialog = page.locator('.skill-plan-dialog');
      await planDialog.getByText('计划已固定，可查看结果或调整预算', { exact: false }).waitFor();
      assertEqual(await planDialog.getByText(/ · 已完成$/).count(), 2, 'both steps done in the plan dialog');
      await planDialog.getByRole('button', { name: '关闭编辑窗口' }).click();
      await planDialog.waitFor({ state: 'detached' });

      const folders = fs.readdirSync(target);
      assertEqual(folders.length, 1, `one delivery folder: ${folders.join(', ')}`);
      const folder = path.join(target, folders[0]);
      assert(folders[0].endsWith('新品卖点 v1'), `the folder is named after the run: ${folders[0]}`);
      const names = fs.readdirSync(folder).filter((n) => !n.startsWith('.')).sort();
      assertEqual(names, ['主图切片-1.png', '主图切片-2.png', '主图切片-3.png', '主图切片-4.png', '卖点文案.docx', '卖点文案.md'].sort(), 'the delivered files');
      const manifest = JSON.parse(fs.readFileSync(path.join(folder, '.lumidra-manifest.json'), 'utf8'));
      assertEqual([manifest.complete, manifest.version, manifest.items.length], [true, 1, 6], 'the manifest lists a complete delivery');
      const runs = JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), 'utf8')).runs;
      assertEqual(runs.map((r) => [r.id === manifest.runId, r.status, r.steps.map((s) => s.status)]), [[true, 'succeeded', ['succeeded', 'succeeded']]], 'the saved run');
      assertEqual(fs.readFileSync(path.join(folder, '卖点文案.md'), 'utf8'), COPY, 'the text step');

      const chats = fake.requests().filter((r) => r.path === '/v1/assistant/chat');
      assertEqual(chats.length, 2, 'one plan call and one text call');
      assert(chats[0].body.messages[0].content.includes(DOCX_TEXT) && chats[0].body.messages[0].content.includes(XLSX_TEXT), 'the plan reads the DOCX and the XLSX');
      const reports = fake.requests().filter((r) => r.path === '/v1/skill-runs');
      assert(reports.length > 0, 'the run is reported');
      for (const r of reports) {
        const sent = JSON.stringify(r.body);
        for (const secret of [DOCX_TEXT, XLSX_TEXT, COPY.slice(0, 8), home]) assert(!sent.includes(secret), `a report carries no text or path: ${sent}`);
      }

      const soffice = ['/usr/bin/soffice', '/usr/bin/libreoffice'].find((p) => fs.existsSync(p));
      if (!soffice) {
        console.log('  note: the Word copy was not opened: LibreOffice (Debian package libreoffice-writer-nogui) is not installed');
        return;
      }
      const converted = path.join(home, 'converted');
      execFileSync(soffice, ['--headless', `-env:UserInstallation=file://${path.join(home, 'lo-profile')}`, '--convert-to', 'txt:Text', '--outdir', converted, path.join(folder, '卖点文案.docx')], { timeout: 60000, stdio: 'ignore' });
      const text = fs.readFileSync(path.join(converted, '卖点文案.txt'), 'utf8');
      assert(text.includes('480ml 大容量'), `the Word copy opens with the text: ${text}`);
    }, async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, 'skillrun-failure.png') }).catch(() => {});
      const shown = await page?.locator('.react-flow').innerText().catch(() => '');
      return new Error(`${error.message}\ncanvas: ${shown}`);
    });
  });

  await runner.test('a video among the materials is read as frames drawn through the media endpoint: they go with the plan and the text step, and a line says what was read', async () => {
    const copyOnly = { ...plan, steps: [plan.steps[0]] };
    const videoScript = { ...script, 'POST /v1/assistant/chat': [result({ reply: '计划已拟定。', plan: copyOnly }), result({ reply: '卖点已写好。', content: COPY })] };
    await withGatewayApp({ host: binary, gateway }, videoScript, prepareHome, async ({ host, home, page, fake }) => {
      const { skillNode, delivery, target } = await skillWithMaterials(page, host, home, '视频项目', ['开箱.webm']);
      await skillNode.getByRole('button', { name: '开始' }).click();
      const confirm = page.locator('.skill-run-confirmation');
      await confirm.getByText('Markdown 文档 1').waitFor({ timeout: 20000 });
      await confirm.getByRole('button', { name: '确认并开始' }).click();
      await delivery.getByText('输出已就绪').waitFor({ timeout: 30000 });

      const [chatPlan, chatText] = fake.requests().filter((r) => r.path === '/v1/assistant/chat');
      const brief = chatPlan.body.messages[0].content;
      assert(brief.includes('视频「开箱.webm」：1.0 秒，64×64；提供 0.1、0.5、0.9 秒的代表画面。未读取音轨，也不能据此声称逐帧分析完整视频。'), `the line about the video: ${brief}`);
      // a frame that could not be drawn (a tainted canvas, a failed seek) would leave only a note
      assert(!brief.includes('材料读取说明：'), `nothing went unread: ${brief}`);
      const [run] = JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), 'utf8')).runs;
      // frames are stored by their content; the clip's pictures at 0.1, 0.5 and 0.9 s differ, so a frame drawn before its seek ended shows here
      assertEqual(run.inputPaths.length, 3, `three distinct frames: ${run.inputPaths}`);
      for (const frame of run.inputPaths) {
        assert(path.basename(frame).startsWith('frame-'), `a saved frame: ${frame}`);
        assertEqual(pngSize(frame), [64, 64], `${frame}: a PNG of the video's size`);
      }
      assertEqual([chatPlan.body.referenceImages?.length, chatText.body.referenceImages?.length], [run.inputPaths.length, run.inputPaths.length], 'the frames go with the plan call and the text step');
      const [folder] = fs.readdirSync(target);
      assertEqual(fs.readdirSync(path.join(target, folder)).filter((n) => !n.startsWith('.')).sort(), ['卖点文案.docx', '卖点文案.md'], 'the delivered files');
    }, async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, 'skillrun-video-failure.png') }).catch(() => {});
      const shown = await page?.locator('.react-flow').innerText().catch(() => '');
      return new Error(`${error.message}\ncanvas: ${shown}`);
    });
  });

  await runner.test('an image step of a skill run generates through the gateway once, within its confirmed budget, and its picture is delivered', async () => {
    const pictures = { title: '主图方案', summary: '一张主图', steps: [{ id: 'pic', title: '主图', type: 'image', instruction: '画一张白底保温杯主图', dependsOn: [], model: 'img-a', count: 1 }] };
    const mediaScript = mediaScriptFor([IMAGE_MODEL], [result({ reply: '计划已拟定。', plan: pictures })], [TASK]);
    await withGatewayApp({ host: binary, gateway }, mediaScript, prepareMediaHome, async ({ host, home, page, fake }) => {
      const { skillNode, output: delivery } = await skillOnNewCanvas(page, '主图项目');
      // "问助手要什么材料" opens the project conversation about the skill node.
      await skillNode.getByRole('button', { name: '问助手要什么材料' }).click();
      const assistant = page.getByRole('complementary', { name: '智能助手' });
      await assistant.locator('.assistant-scope').getByText('主图项目 · 已选 1 个节点').waitFor();
      await assistant.getByRole('button', { name: '收起智能助手' }).click();
      const target = path.join(home, '交付');
      await testPost(host, '/__test__/dialog-answers', [[target]]);
      await delivery.getByRole('button', { name: '选择输出位置' }).click();
      await delivery.getByText('等待输出').waitFor();

      await skillNode.getByRole('button', { name: '开始' }).click();
      const confirm = page.locator('.skill-run-confirmation');
      await confirm.getByText('图片 1').waitFor({ timeout: 20000 });
      await confirm.getByRole('button', { name: '确认并开始' }).click();
      await delivery.getByText('输出已就绪').waitFor({ timeout: 30000 });

      const submissions = fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks');
      assertEqual(submissions.length, 1, 'one submission for the step');
      const key = Object.entries(submissions[0].headers ?? {}).find(([k]) => k.toLowerCase() === 'idempotency-key')?.[1];
      assertEqual([submissions[0].body.prompt, submissions[0].body.model, Boolean(key)], ['画一张白底保温杯主图', 'img-a', true], `the step's prompt, model and key: ${JSON.stringify(submissions[0])}`);
      const [folder] = fs.readdirSync(target);
      const delivered = fs.readdirSync(path.join(target, folder)).filter((n) => !n.startsWith('.'));
      assertEqual(delivered, ['主图-1.png'], 'the delivered picture');
      assert(fs.readFileSync(path.join(target, folder, '主图-1.png')).equals(Buffer.from(PNG, 'base64')), 'the downloaded picture itself');
      const [run] = JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), 'utf8')).runs;
      assertEqual([run.status, run.budgetCredits, run.spentCredits, run.steps[0].status, run.steps[0].taskIds], ['succeeded', 10, 10, 'succeeded', [TASK]], 'the saved run spent its budget on the one task');
      const hidden = await page.evaluate((id) => globalThis.__lumidraProjects.current().nodes.find((n) => n.id === id), run.steps[0].nodeId);
      assertEqual([hidden.type, hidden.hidden, hidden.data.locked, hidden.data.status], ['generate', true, undefined, 'succeeded'], 'the hidden generation node, unlocked once delivered');
    }, async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, 'skillrun-media-failure.png') }).catch(() => {});
      const shown = await page?.locator('.react-flow').innerText().catch(() => '');
      return new Error(`${error.message}\ncanvas: ${shown}`);
    });
  });

  await runner.test('the report of a run that ended is sent with no canvas shown, and once refused it is sent again when the browser is back online', async () => {
    const RUN = '6c2f3d1e-9e3b-4b4f-8e9f-0000000000cc';
    const ended = {
      id: RUN, skillId: skill.id, skillVersion: 1, skillSnapshot: skill.revisions[0], projectId: '', title: '新品卖点', brief: '', inputPaths: [],
      status: 'succeeded', plan: null, steps: [], revision: 3, createdAt: T0, updatedAt: T0, startedAt: T0, finishedAt: T0,
    };
    const reports = { ...script, 'POST /v1/skill-runs': [{ status: 503, body: { error: { code: 'UNAVAILABLE', message: '稍后再试' } } }, { status: 200, body: { ok: true } }] };
    const withRun = (home) => {
      prepareHome(home);
      fs.writeFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), JSON.stringify({ schemaVersion: 1, revision: 0, skills: [skill], sessions: [], runs: [ended] }));
    };
    await withGatewayApp({ host: binary, gateway }, reports, withRun, async ({ page, fake }) => {
      const posted = () => fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/skill-runs');
      // The app opens on its start page; no project and no canvas is ever shown.
      await until('the first report, refused', async () => posted().length === 1, 20000);
      assertEqual([posted()[0].body.id, posted()[0].body.revision], [RUN, 3], 'the ended run at its revision');
      assertEqual(await page.locator('.react-flow__pane').count(), 0, 'no canvas shown');
      await page.evaluate(() => window.dispatchEvent(new Event('online')));
      await until('the report sent again', async () => posted().length === 2, 20000);
      const acknowledged = await until('the report acknowledged', async () => {
        const text = await page.evaluate(() => localStorage.getItem('lumidra.skill-telemetry-ack'));
        return text && JSON.parse(text)[RUN] === 3 ? text : null;
      }, 20000);
      assert(acknowledged, 'the revision is remembered as reported');
      assertEqual(posted().length, 2, 'nothing sent twice once acknowledged');
    });
  });

  await runner.test('before confirming, the plan dialog changes a text step\'s format, a split\'s grid and an image step\'s model, aspect, resolution and count, and the run does what was chosen', async () => {
    const IMAGE_MODEL_B = { id: 'img-b', name: '图像 B', shortName: '图像 B', mediaType: 'image', status: 'enabled', aspects: ['1:1', '3:4'], imageSizes: ['1K', '2K'], prices: [{ quality: '1k', credits: 4 }, { quality: '2k', credits: 6 }], capabilities: { supportsImageReferences: true, maxImageReferences: 4 } };
    const TASK2 = '3c9e1a2b-7d4f-4e61-9a0b-1c2d3e4f5a6c';
    const threeSteps = { ...plan, steps: [...plan.steps, { id: 'pic', title: '主图', type: 'image', instruction: '画一张白底保温杯主图', dependsOn: [], model: 'img-a', count: 1 }] };
    const chats = [result({ reply: '计划已拟定。', plan: threeSteps }), result({ reply: '卖点已写好。', content: COPY })];
    await withGatewayApp({ host: binary, gateway }, mediaScriptFor([IMAGE_MODEL, IMAGE_MODEL_B], chats, [TASK, TASK2]), prepareMediaHome, async ({ host, home, page, fake }) => {
      const { skillNode, delivery, target } = await skillWithMaterials(page, host, home, '参数项目', ['主图.png']);
      await skillNode.getByRole('button', { name: '开始' }).click();
      const confirm = page.locator('.skill-run-confirmation');
      await confirm.getByText('图片 5').waitFor({ timeout: 20000 });
      await confirm.getByRole('button', { name: '取消' }).click();
      await confirm.waitFor({ state: 'detached' });

      await skillNode.getByRole('button', { name: '执行详情' }).click();
      const dialog = page.locator('.skill-plan-dialog');
      const choose = (field, option) => chooseOption(page, dialog, field, option);
      const row = (n) => dialog.locator('.skill-plan-step-row').nth(n);
      // The first step is open at first.
      await choose('文档格式', '纯文本');
      await row(0).getByText('纯文本').waitFor();
      await row(1).click();
      await choose('切分行数', '1');
      await row(1).getByText('1 行 × 2 列').waitFor();
      await row(2).click();
      await dialog.getByText('依赖：本次输入').waitFor();
      await choose('模型', '图像 B');
      await choose('比例', '3:4');
      await choose('分辨率', '1K');
      await choose('图片数量', '2');
      await row(2).getByText('2 张 · 3:4').waitFor();
      await dialog.getByText('预计媒体消耗 8 图币').waitFor();
      const viewport = page.viewportSize();
      await page.setViewportSize({ width: 960, height: 640 });
      await page.screenshot({ path: path.join(runner.artifacts, 'skillrun-plan-editor-960.png') });
      await page.setViewportSize(viewport);
      await dialog.getByLabel('媒体预算（图币）').fill('100');
      await dialog.getByRole('button', { name: '保存计划与预算' }).click();
      await dialog.waitFor({ state: 'detached' });

      await skillNode.getByRole('button', { name: '开始' }).click();
      await confirm.getByText('媒体预计 8 图币').waitFor({ timeout: 20000 });
      await confirm.getByText('文本文档 1').waitFor();
      await confirm.getByText('图片 4').waitFor();
      await confirm.getByRole('button', { name: '确认并开始' }).click();
      await delivery.getByText('输出已就绪').waitFor({ timeout: 30000 });

      const submissions = fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/tasks');
      const keyOf = (r) => Object.entries(r.headers ?? {}).find(([k]) => k.toLowerCase() === 'idempotency-key')?.[1];
      assertEqual(submissions.map((r) => [r.body.model, r.body.aspectRatio, r.body.imageSize]), [['img-b', '3:4', '1K'], ['img-b', '3:4', '1K']], 'two pictures on the chosen model and settings');
      assertEqual(new Set(submissions.map(keyOf)).size, 2, 'each picture with its own key');
      const [folder] = fs.readdirSync(target);
      const delivered = fs.readdirSync(path.join(target, folder)).filter((n) => !n.startsWith('.')).sort();
      assertEqual(delivered, ['主图-1.png', '主图-2.png', '主图切片-1.png', '主图切片-2.png', '卖点文案.txt'].sort(), 'the delivered files');
      const [run] = JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), 'utf8')).runs;
      assertEqual(run.plan.steps.map((s) => [s.format, s.rows, s.columns, s.model, s.aspect, s.resolution, s.count]), [['txt', undefined, undefined, undefined, undefined, undefined, undefined], [undefined, 1, 2, undefined, undefined, undefined, undefined], [undefined, undefined, undefined, 'img-b', '3:4', '1K', 2]], 'the saved plan');
    }, async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, 'skillrun-plan-editor-failure.png') }).catch(() => {});
      const shown = await page?.locator('.skill-plan-dialog, .react-flow').first().innerText().catch(() => '');
      return new Error(`${error.message}\nshown: ${shown}`);
    });
  });

  await runner.test('the plan dialog sets a video step\'s duration by number or from its model\'s list, a new model brings its own values, and actual-usage billing is said before confirming', async () => {
    const VIDEO_A = { id: 'vid-a', name: '视频 A', mediaType: 'video', status: 'enabled', billingMode: 'actual_usage', capabilities: { aspectRatios: ['16:9', '9:16'], resolutions: ['720p'], durationsSeconds: [4, 8] }, prices: [{ quality: '720p:4', credits: 20 }, { quality: '720p:8', credits: 40 }] };
    const VIDEO_B = { id: 'vid-b', name: '视频 B', mediaType: 'video', status: 'enabled', capabilities: { resolutions: ['480p'] }, prices: [{ quality: '480p:5', credits: 10 }, { quality: '480p:12', credits: 24 }] };
    const clip = { title: '短片方案', summary: '一段短片', steps: [{ id: 'clip', title: '开箱短片', type: 'video', instruction: '拍一段开箱', dependsOn: [], model: 'vid-b', durationSeconds: 5 }] };
    await withGatewayApp({ host: binary, gateway }, mediaScriptFor([VIDEO_A, VIDEO_B], [result({ reply: '计划已拟定。', plan: clip })], []), prepareMediaHome, async ({ host, home, page }) => {
      const { skillNode, output: delivery } = await skillOnNewCanvas(page, '短片项目');
      await testPost(host, '/__test__/dialog-answers', [[path.join(home, '交付')]]);
      await delivery.getByRole('button', { name: '选择输出位置' }).click();
      await delivery.getByText('等待输出').waitFor();
      await skillNode.getByRole('button', { name: '开始' }).click();
      const confirm = page.locator('.skill-run-confirmation');
      await confirm.getByText('视频 1').waitFor({ timeout: 20000 });
      await confirm.getByRole('button', { name: '取消' }).click();

      await skillNode.getByRole('button', { name: '执行详情' }).click();
      const dialog = page.locator('.skill-plan-dialog');
      const choose = (field, option) => chooseOption(page, dialog, field, option);
      const row = dialog.locator('.skill-plan-step-row').first();
      await dialog.getByRole('spinbutton', { name: '视频时长（秒）' }).fill('12');
      await row.getByText('12 秒').waitFor();
      await dialog.getByText('预计媒体消耗 24 图币').waitFor();
      assertEqual(await dialog.getByText(/^视频按平台实际用量结算/).count(), 0, 'no actual-usage note on a priced model');
      await choose('模型', '视频 A');
      assertEqual(await dialog.getByRole('button', { name: '视频时长（秒）', exact: true }).innerText(), '4 秒', 'the new model\'s first duration');
      await dialog.getByText(/^视频按平台实际用量结算，多退少补。/).waitFor();
      await choose('视频时长（秒）', '8 秒');
      await choose('比例', '9:16');
      await row.getByText('8 秒 · 9:16').waitFor();
      await dialog.getByText('预计媒体消耗 40 图币').waitFor();
      await dialog.getByLabel('媒体预算（图币）').fill('100');
      await dialog.getByRole('button', { name: '保存计划与预算' }).click();
      await dialog.waitFor({ state: 'detached' });
      const [run] = JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), 'utf8')).runs;
      const [step] = run.plan.steps;
      assertEqual([step.model, step.aspect, step.resolution, step.durationSeconds, run.budgetCredits], ['vid-a', '9:16', '720p', 8, 100], 'the saved plan and budget');

      await skillNode.getByRole('button', { name: '开始' }).click();
      await confirm.getByText('媒体预计 40 图币').waitFor({ timeout: 20000 });
      await confirm.getByText(/^视频费用为预估，按平台实际用量结算/).waitFor();
    }, async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, 'skillrun-video-plan-failure.png') }).catch(() => {});
      const shown = await page?.locator('.skill-plan-dialog, .react-flow').first().innerText().catch(() => '');
      return new Error(`${error.message}\nshown: ${shown}`);
    });
  });

  await runner.test('the skill assistant publishes its change as a new version, and "撤销 AI 修改" publishes the draft before it', async () => {
    const improved = '读材料，写卖点，把主图切成四张；每条卖点不超过 12 个字。';
    const assistantScript = { ...script, 'POST /v1/assistant/chat': [result({ reply: '已加上卖点长度要求。', draft: { ...draft, instructions: improved } })] };
    await withGatewayApp({ host: binary, gateway }, assistantScript, prepareHome, async ({ home, page }) => {
      const stored = () => JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'skill-workspace.json'), 'utf8'));
      await page.locator('.sidebar-item[data-page="skills"]').click();
      await page.getByRole('heading', { name: '技能库' }).waitFor();
      await page.getByRole('button', { name: 'AI 修改' }).click();
      const panel = page.locator('.skill-assistant');
      await panel.getByText('描述你的工作方法').waitFor();
      await panel.locator('textarea').fill('每条卖点限制在 12 个字以内');
      await panel.getByRole('button', { name: '发送' }).click();
      await page.locator('.skills-notice').getByText('技能已保存，可在画布的技能节点中选择。').waitFor({ timeout: 20000 });
      const applied = await until('version 2 on disk', async () => (stored().skills[0].publishedVersion === 2 ? stored().skills[0] : null));
      assertEqual(applied.draft.instructions, improved, 'the assistant\'s instructions');
      assert(stored().sessions.some((s) => s.scope.kind === 'skill' && s.scope.id === skill.id), 'the conversation is saved with the skill');

      await page.getByRole('button', { name: '撤销 AI 修改' }).click();
      await page.locator('.skills-notice').getByText('已撤销 AI 修改。').waitFor();
      const undone = await until('version 3 on disk', async () => (stored().skills[0].publishedVersion === 3 ? stored().skills[0] : null));
      assertEqual(undone.draft.instructions, draft.instructions, 'the instructions before the change');
      assertEqual(undone.revisions.map((r) => r.version).sort(), [1, 2, 3], 'every change is a version');
    }, async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, 'skill-assistant-failure.png') }).catch(() => {});
      return error;
    });
  });
}
