// The assistant panel against the test host and the fake gateway: a request
// with a DOCX and two images attached streams its stages, a stream cut in the
// middle resumes under the same request id, and a retryable failure
// regenerates under a new one. On an open project, a canvas edit proposal is
// applied to the canvas, saved with the project and undone; one that touches
// a node the user changed meanwhile is refused and changes nothing; a
// workflow proposal puts its skill, fed by the node asked about, on the canvas.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { testPost, until, withGatewayApp } from './testhost.mjs';

export const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGPQ0DhBU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULABnrYD1Ls2MgAAAAAElFTkSuQmCC';

/** A ZIP of stored (uncompressed) entries: enough for a small DOCX. */
export function storedZip(entries) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const [name, text] of entries) {
    const data = Buffer.from(text, 'utf8');
    const file = Buffer.from(name, 'utf8');
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(file.length, 26);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(file.length, 28);
    central.writeUInt32LE(offset, 42);
    locals.push(local, file, data);
    centrals.push(central, file);
    offset += local.length + file.length + data.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

/** A new project made on the projects page, its canvas shown. */
export async function openNewProject(page, name) {
  await page.locator('.sidebar-item[data-page="projects"]').click();
  await page.getByRole('button', { name: '新建项目' }).first().click();
  await page.getByRole('textbox', { name: '项目名称' }).fill(name);
  await page.getByRole('button', { name: '创建并打开' }).click();
  await page.locator('.project-canvas-name').getByText(name).waitFor();
}

const DOCX_TEXT = '春季新品主图说明：白底，主体居中';
const docx = () =>
  storedZip([
    ['[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'],
    ['word/document.xml', `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>${DOCX_TEXT}</w:t></w:r></w:p></w:body></w:document>`],
  ]);

const event = (value) => ({ data: `data: ${JSON.stringify(value)}\n\n` });
/** The routes every request of the interface meets, besides the chat. */
const gatewayBase = {
  'GET /v1/balance': [{ status: 200, body: { balanceCredits: 1000 } }],
  'GET /v1/capabilities': [{ status: 200, body: { operations: {} } }],
  'GET /v1/catalog': [{ status: 200, body: { maintenance: { enabled: false, message: '' }, flags: {}, models: [] } }],
};
const script = {
  ...gatewayBase,
  'POST /v1/assistant/chat': [
    // Cut in the middle, after the stages and some reasoning.
    {
      status: 200,
      pieces: [event({ type: 'stage', stage: 'queued' }), { ...event({ type: 'stage', stage: 'thinking' }), delayMs: 100 }, { ...event({ type: 'reasoning', text: '先读附件里的说明' }), delayMs: 100 }],
      holdMs: 300,
      cut: true,
    },
    // The resumed request fails in a way that asks for a new attempt.
    { status: 200, pieces: [event({ type: 'error', error: { message: '助手服务繁忙，请重新生成', retryable: true } })] },
    {
      status: 200,
      pieces: [event({ type: 'stage', stage: 'answering' }), { ...event({ type: 'result', result: { reply: '已读完附件。\n\n- 白底\n- 主体居中' } }), delayMs: 100 }],
    },
  ],
};

function prepareHome(home) {
  fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
  const files = path.join(home, 'files');
  fs.mkdirSync(files, { recursive: true });
  fs.writeFileSync(path.join(files, '说明.docx'), docx());
  for (const n of ['a', 'b']) fs.writeFileSync(path.join(files, `${n}.png`), Buffer.from(PNG, 'base64'));
}

/** The stored project of that name, with its file's exact text. */
function storedProject(home, name) {
  const root = path.join(home, '.lumidra', 'projects');
  for (const dir of fs.existsSync(root) ? fs.readdirSync(root) : []) {
    const file = path.join(root, dir, 'project.json');
    if (!fs.existsSync(file)) continue;
    const text = fs.readFileSync(file, 'utf8');
    const doc = JSON.parse(text);
    if (doc.name === name) return { text, doc };
  }
  return null;
}
const texts = (doc) => doc.canvas.nodes.map((n) => [n.id, n.type, n.data.text]);

const canvasScript = (gates) => {
  const edit = (title, value) => ({ type: 'edit_canvas', title, edit: value });
  const touchT2 = edit('改写卖点', { update: [{ nodeId: 't2', values: { text: '卖点·助手改写' } }], create: [{ id: 'tmp', kind: 'text', values: { text: '不应出现' } }] });
  const later = (gate) => ({
    status: 200,
    waitForFile: gate,
    pieces: [event({ type: 'stage', stage: 'validating' }), event({ type: 'result', result: { reply: '改写卖点。', proposals: [touchT2] } })],
  });
  return {
    ...gatewayBase,
    'POST /v1/assistant/chat': [
      {
        status: 200,
        pieces: [
          event({ type: 'stage', stage: 'queued' }),
          event({ type: 'stage', stage: 'thinking' }),
          event({ type: 'reasoning', text: '先看画布上的两段文字' }),
          event({ type: 'stage', stage: 'answering' }),
          event({
            type: 'result',
            result: {
              reply: '精简主图文案，并补一段说明。',
              proposals: [edit('精简文案并补充说明', { create: [{ id: 'new1', kind: 'text', values: { text: '补充说明' } }], update: [{ nodeId: 't1', values: { text: '主图文案·精简' } }] })],
            },
          }),
        ],
      },
      // Asked before the user edits t2, answered after.
      later(gates[0]),
      // The panel's fresh attempt on the latest canvas; the user edits t2 again meanwhile.
      later(gates[1]),
    ],
  };
};

const writeToken = (home) => fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));

/**
 * The app on a test host against the fake gateway playing `script`. `body` gets the page, the
 * test host, its home and the chat requests the gateway saw; a failure adds a screenshot named
 * after `shot` and the panel's text.
 */
async function withAssistantApp(runner, tools, { script, prepare = writeToken, shot }, body) {
  await withGatewayApp(
    { host: tools.binary, gateway: tools.gateway },
    script,
    prepare,
    ({ page, host, home, fake }) => body({ page, host, home, chats: () => fake.requests().filter((r) => r.path === '/v1/assistant/chat') }),
    async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, `${shot}-failure.png`) }).catch(() => {});
      const shown = await page?.locator('.assistant-panel').innerText().catch(() => '');
      return new Error(`${error.message}\npanel: ${shown}`);
    },
  );
}

export async function assistantSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!binary || !gateway) {
    runner.skip('assistant panel', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }
  const tools = { binary, gateway };

  await runner.test('a request with a DOCX and two images streams, resumes a cut under the same id and regenerates under a new one', () =>
    withAssistantApp(runner, tools, { script, prepare: prepareHome, shot: 'assistant' }, async ({ page, host, home, chats: chatRequests }) => {
      await page.locator('.sidebar-assistant-open, .sidebar-assistant-compact').first().click();
      const panel = page.getByRole('complementary', { name: '智能助手' });
      await panel.getByText('需要什么帮助？').waitFor();

      const files = path.join(home, 'files');
      await testPost(host, '/__test__/dialog-answers', [[path.join(files, '说明.docx'), path.join(files, 'a.png'), path.join(files, 'b.png')]]);
      await panel.getByRole('button', { name: '添加文件' }).click();
      for (const name of ['说明.docx', 'a.png', 'b.png']) await panel.getByRole('button', { name: `移除附件 ${name}` }).waitFor();

      await panel.getByPlaceholder('描述需求，或补充参考案例…').fill('按附件做一张主图');
      await panel.getByRole('button', { name: '发送' }).click();
      await panel.getByText('正在连接…').waitFor({ timeout: 20000 });
      // The test host hands the call's channel events over when the stream ends, so the
      // streamed reasoning is checked once it is there rather than while it arrives.
      await panel.getByText(/^模型思考过程/).click({ timeout: 20000 });
      await panel.getByText('先读附件里的说明').waitFor();
      await page.screenshot({ path: path.join(runner.artifacts, 'assistant-streaming.png') });

      await panel.getByRole('alert').getByText('助手连接中断，可恢复同一条回复，不会重复提交或扣费。').waitFor({ timeout: 20000 });
      await panel.getByRole('button', { name: '恢复回复' }).click();
      await panel.getByRole('alert').getByText('助手服务繁忙，请重新生成').waitFor({ timeout: 20000 });
      await panel.getByRole('button', { name: '重新生成' }).click();
      await panel.getByText('已读完附件。').waitFor({ timeout: 20000 });
      await panel.getByRole('listitem').filter({ hasText: '主体居中' }).waitFor();

      const chats = await until('three chat requests', async () => {
        const seen = chatRequests();
        return seen.length === 3 ? seen : null;
      });
      const ids = chats.map((r) => r.headers['x-idempotency-key']);
      assertEqual(ids[1], ids[0], 'the resumed request keeps its id');
      assert(ids[2] && ids[2] !== ids[0], `a new id to regenerate: ${ids.join(', ')}`);
      for (const r of chats) {
        assertEqual(r.body.requestId, r.headers['x-idempotency-key'], 'the payload carries the same id');
        assert(String(r.body.context?.brief ?? '').includes(DOCX_TEXT), `the DOCX text in the brief: ${JSON.stringify(r.body.context)}`);
        assertEqual(r.body.messages.at(-1).content, '按附件做一张主图\n附件：说明.docx、a.png、b.png', 'the user message names the attachments');
      }
      await page.screenshot({ path: path.join(runner.artifacts, 'assistant-reply.png') });
    }));

  await runner.test('a reply longer than one message is shown whole and kept; the log follows new messages unless scrolled up; an overloaded service reads in Chinese with its own text in the details', () => {
    // Lines up to nearly the shell's cap on a reply (262,144 bytes): six stored messages, and with
    // them every later request would be over the cap on a payload.
    let long = '';
    for (let i = 0; Buffer.byteLength(long) < 260_000; i++) long += `第${i}段 ${'lorem ipsum '.repeat(5 + (i % 9))}\n${i % 5 ? '' : '\n'}`;
    long += '全文完';
    const result = (reply) => ({ status: 200, pieces: [event({ type: 'stage', stage: 'answering' }), event({ type: 'result', result: { reply } })] });
    const overloaded = 'upstream model overloaded (code 529)';
    const script = {
      ...gatewayBase,
      'POST /v1/assistant/chat': [
        result(long),
        { status: 529, body: { error: { code: 'UPSTREAM_OVERLOADED', message: overloaded, retryable: true } } },
        result('重新生成的回复'),
        result('最后一条回复'),
      ],
    };
    return withAssistantApp(runner, tools, { script, shot: 'assistant-long' }, async ({ page, home, chats }) => {
      await page.locator('.sidebar-assistant-open, .sidebar-assistant-compact').first().click();
      const panel = page.getByRole('complementary', { name: '智能助手' });
      const log = panel.getByRole('log');
      const input = panel.getByPlaceholder('描述需求，或补充参考案例…');
      const fromEnd = () => log.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight);
      const atEnd = (what) => until(what, async () => ((await fromEnd()) <= 32 ? true : null));
      const lastAssistant = panel.locator('.assistant-message.is-assistant').last();

      await input.fill('写一份完整的长文案');
      await panel.getByRole('button', { name: '发送' }).click();
      await lastAssistant.filter({ hasText: '全文完' }).waitFor({ timeout: 20000 });
      assertEqual(await panel.getByRole('alert').count(), 0, 'no error for a long reply');
      await atEnd('the log at the end of the long reply');
      const stored = await until('the reply saved', async () => {
        const file = path.join(home, '.lumidra', 'skill-workspace.json');
        const ws = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
        const messages = ws?.sessions?.[0]?.messages ?? [];
        return messages.length > 1 ? messages : null;
      });
      const parts = stored.slice(1);
      assert(parts.length > 1 && parts.every((m) => m.role === 'assistant' && m.content.length <= 48_000), `stored in parts within the limit: ${parts.map((m) => m.content.length)}`);
      assertEqual(parts.map((m) => m.content).join(''), long, 'the parts join to the whole reply');
      assert((await panel.innerText()).includes('第0段'), 'the reply is shown from its start');

      // A service failure in its own words: a fixed sentence, the words kept in the details.
      await input.fill('再写一份');
      await panel.getByRole('button', { name: '发送' }).click();
      const alert = panel.getByRole('alert');
      await alert.getByText('助手服务繁忙，请稍后再试。', { exact: true }).waitFor({ timeout: 20000 });
      assert(!(await alert.innerText()).includes('overloaded'), `the raw text is folded away: ${await alert.innerText()}`);
      await alert.getByText('详情').click();
      await alert.getByText(overloaded).waitFor();
      await atEnd('the log at its end after the failure');

      // Scrolled up, the log stays where the user put it while the new reply comes in.
      const box = await log.boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -1_000_000);
      await until('the log scrolled to its top', async () => ((await log.evaluate((el) => el.scrollTop)) === 0 ? true : null));
      // Scroll events are handled in the next frames.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      await alert.getByRole('button', { name: '重新生成' }).click();
      await lastAssistant.filter({ hasText: '重新生成的回复' }).waitFor({ timeout: 20000 });
      await panel.getByRole('button', { name: '发送' }).waitFor();
      assertEqual(await log.evaluate((el) => el.scrollTop), 0, 'the log left where the user scrolled it');

      // A message sent follows again.
      await input.fill('最后一次');
      await panel.getByRole('button', { name: '发送' }).click();
      await lastAssistant.filter({ hasText: '最后一条回复' }).waitFor({ timeout: 20000 });
      await atEnd('the log at the newest reply');
      const sent = chats();
      assertEqual(sent.length, 4, 'four requests');
      for (const chat of sent.slice(1)) {
        assert(Buffer.byteLength(JSON.stringify(chat.body)) <= 262_144, `a later request within the cap: ${Buffer.byteLength(JSON.stringify(chat.body))}`);
        assertEqual(chat.body.messages[0].role, 'assistant', 'the oldest messages left out');
      }
      assertEqual(sent[3].body.messages.at(-1).content, '最后一次', 'the newest message goes');
      await page.screenshot({ path: path.join(runner.artifacts, 'assistant-long-reply.png') });

      // The stored conversation reads again after a restart of the page.
      await page.reload();
      await page.locator('.sidebar-assistant-open, .sidebar-assistant-compact').first().click();
      await panel.locator('.assistant-message.is-assistant').filter({ hasText: '全文完' }).waitFor({ timeout: 20000 });
    });
  });

  await runner.test('the floating window names the assistant once and shows the whole scope label at three window sizes', () =>
    withAssistantApp(runner, tools, { script: gatewayBase, shot: 'assistant-header' }, async ({ page }) => {
      await page.locator('.sidebar-assistant-open, .sidebar-assistant-compact').first().click();
      const dock = page.locator('.app-assistant-dock');
      const panel = page.getByRole('complementary', { name: '智能助手' });
      await panel.getByText('需要什么帮助？').waitFor();
      await openNewProject(page, '春季新品主图拍摄项目');
      const label = '通用对话 · 可操作当前打开的画布';
      const scope = panel.locator('.assistant-scope');
      await scope.getByText(label, { exact: true }).waitFor();
      for (const size of [{ width: 1440, height: 900 }, { width: 1024, height: 700 }, { width: 960, height: 640 }]) {
        await page.setViewportSize(size);
        await until(`the dock inside ${size.width} x ${size.height}`, async () => {
          const rect = await dock.boundingBox();
          return rect && rect.x + rect.width <= size.width && rect.y + rect.height <= size.height ? true : null;
        });
        const titles = await dock.evaluate((el) =>
          [...el.querySelectorAll('*')].filter((n) => n.childElementCount === 0 && n.textContent.trim() === '智能助手' && n.getClientRects().length > 0).length,
        );
        assertEqual(titles, 1, `"智能助手" shown once at ${size.width} x ${size.height}`);
        const fit = await scope.evaluate((el) => ({ text: el.innerText, clipped: el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight }));
        assertEqual(fit, { text: label, clipped: false }, `the whole scope label at ${size.width} x ${size.height}`);
        await page.screenshot({ path: path.join(runner.artifacts, `assistant-header-${size.width}.png`) });
      }
    }));

  await runner.test('on an open project a canvas edit proposal is applied, saved with the project and undone; one touching a node changed meanwhile is refused and changes nothing', async () => {
    const gateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-assistant-gates-'));
    const gates = [path.join(gateDir, 'first'), path.join(gateDir, 'second')];
    try {
      await withAssistantApp(runner, tools, { script: canvasScript(gates), shot: 'assistant-canvas' }, async ({ page, home, chats }) => {
        const persist = () => page.evaluate(() => globalThis.__lumidraProjects.current().persist());

        await openNewProject(page, '助手项目');
        await page.evaluate(() =>
          globalThis.__lumidraProjects.current().setNodes((nodes) => [
            ...nodes,
            { id: 't1', type: 'text', position: { x: 0, y: 0 }, data: { text: '主图文案：春季新品上市' } },
            { id: 't2', type: 'text', position: { x: 420, y: 0 }, data: { text: '卖点：轻薄' } },
          ]),
        );
        await persist();
        const seeded = storedProject(home, '助手项目');
        assertEqual(texts(seeded.doc), [['t1', 'text', '主图文案：春季新品上市'], ['t2', 'text', '卖点：轻薄']], 'the seeded canvas on disk');

        // Asked from the canvas about one node: a conversation of the project working on it.
        await page.locator('[data-node-id="t1"]').click({ button: 'right', position: { x: 24, y: 8 } });
        await page.getByRole('menuitem', { name: '让 AI 处理所选节点' }).click();
        const panel = page.getByRole('complementary', { name: '智能助手' });
        await panel.locator('.assistant-scope').getByText('助手项目 · 已选 1 个节点').waitFor();
        const viewTransform = () => page.locator('.react-flow__viewport').evaluate((v) => v.style.transform);
        const viewBefore = await viewTransform();
        const input = panel.getByPlaceholder('描述需求，或补充参考案例…');
        await input.fill('把主图文案改短，再补一段说明');
        await panel.getByRole('button', { name: '发送' }).click();

        // Applied to the open canvas and saved with the project.
        const receipts = panel.getByRole('region', { name: '操作结果' });
        await receipts.getByText('已应用画布修改：新建 1 个节点、建立 0 条连线。生成任务尚未启动。').waitFor({ timeout: 20000 });
        const canvasTexts = () => page.locator('.react-flow__node textarea').evaluateAll((list) => list.map((t) => t.value));
        await until('the edit on the open canvas', async () => {
          const values = await canvasTexts();
          return values.includes('补充说明') && values.includes('主图文案·精简') ? values : null;
        });
        await panel.getByText(/^模型思考过程/).click();
        await panel.getByText('先看画布上的两段文字').waitFor();
        // The view moves to what the edit touched.
        await until('the view on the edited nodes', async () => ((await viewTransform()) !== viewBefore ? true : null));
        const applied = await until('the edit saved with the project', async () => {
          const p = storedProject(home, '助手项目');
          return p && p.doc.revision === seeded.doc.revision + 1 ? p : null;
        });
        const appliedTexts = texts(applied.doc);
        assertEqual(appliedTexts.slice(0, 2), [['t1', 'text', '主图文案·精简'], ['t2', 'text', '卖点：轻薄']], 'the edited nodes on disk');
        assertEqual(appliedTexts.length, 3, 'one node created');
        assertEqual(appliedTexts[2].slice(1), ['text', '补充说明'], 'the created node on disk');
        const firstChat = chats()[0];
        assertEqual(firstChat.body.context.projectId, seeded.doc.id, 'the request names the open project');
        assertEqual(firstChat.body.context.canvas.nodes.map((n) => n.id), ['t1', 't2'], 'the request carries the canvas');
        assertEqual(firstChat.body.context.selectedNodes, [{ id: 't1', kind: 'text', text: '主图文案：春季新品上市' }], 'the node asked about');
        await page.screenshot({ path: path.join(runner.artifacts, 'assistant-canvas-applied.png') });

        // Undone from its receipt, and saved again.
        await receipts.getByRole('button', { name: '撤销本次修改' }).click();
        await receipts.getByText('已撤销本次修改。').waitFor();
        const undone = await until('the undo saved', async () => {
          const p = storedProject(home, '助手项目');
          return p && p.doc.revision === applied.doc.revision + 1 ? p : null;
        });
        assertEqual(texts(undone.doc), texts(seeded.doc), 'the canvas on disk as before the edit');
        assertEqual(await page.locator('[data-node-id="t1"] textarea').inputValue(), '主图文案：春季新品上市', 'the canvas as before the edit');

        // A proposal for t2, answered after the user changed t2: refused, nothing applied.
        await input.fill('把卖点改写得更吸引人');
        await panel.getByRole('button', { name: '发送' }).click();
        await until('the second request at the gateway', async () => chats().length === 2);
        await page.locator('[data-node-id="t2"] textarea').fill('卖点：轻薄，用户改过');
        await persist();
        fs.writeFileSync(gates[0], '');
        // The panel tries once more on the latest canvas; the user changes t2 again meanwhile.
        await until('the fresh attempt at the gateway', async () => chats().length === 3);
        await page.locator('[data-node-id="t2"] textarea').fill('卖点：轻薄，用户又改过');
        await persist();
        const before = storedProject(home, '助手项目');
        fs.writeFileSync(gates[1], '');
        await panel
          .getByRole('alert')
          .getByText('执行未完成：相关节点或连线已修改，请重新提出需求。。共 1 步，已完成 0 步，停在第 1 步“改写卖点”，后续操作已停止。')
          .waitFor({ timeout: 20000 });
        await panel.getByRole('button', { name: '从失败处继续' }).waitFor();

        const [, second, fresh] = chats();
        assert(fresh.body.requestId !== second.body.requestId, 'the fresh attempt has its own request id');
        const t2Of = (chat) => chat.body.context.canvas.nodes.find((n) => n.id === 't2').values.text;
        assertEqual([t2Of(second), t2Of(fresh)], ['卖点：轻薄', '卖点：轻薄，用户改过'], 'each attempt carries the canvas as it was sent');
        assertEqual(await page.locator('[data-node-id="t2"] textarea').inputValue(), '卖点：轻薄，用户又改过', "the user's text stays on the canvas");
        assertEqual(await page.locator('.react-flow__node').count(), 2, 'no node created');
        await persist();
        const after = storedProject(home, '助手项目');
        assertEqual(after.text, before.text, 'the saved project is unchanged by the refused proposal');
        await page.screenshot({ path: path.join(runner.artifacts, 'assistant-canvas-refused.png') });
      });
    } finally {
      for (const gate of gates) if (!fs.existsSync(gate)) fs.writeFileSync(gate, '');
      fs.rmSync(gateDir, { recursive: true, force: true });
    }
  });

  await runner.test('a proposal to create a project creates, saves and opens it, and the conversation carries on there by itself', () => {
    const result = (value) => ({ status: 200, pieces: [event({ type: 'stage', stage: 'answering' }), event({ type: 'result', result: value })] });
    const script = {
      ...gatewayBase,
      'POST /v1/assistant/chat': [
        result({ reply: '先建一个画布。', proposals: [{ type: 'create_project', title: '新建画布', name: '春季主图' }] }),
        result({ reply: '写下主图需求。', proposals: [{ type: 'edit_canvas', title: '写下需求', edit: { create: [{ id: 'brief', kind: 'text', values: { text: '春季主图需求' } }] } }] }),
      ],
    };
    return withAssistantApp(runner, tools, { script, shot: 'assistant-new-project' }, async ({ page, home, chats: chatRequests }) => {
      await page.locator('.sidebar-assistant-open, .sidebar-assistant-compact').first().click();
      const panel = page.getByRole('complementary', { name: '智能助手' });
      await panel.locator('.assistant-scope').getByText('通用对话').waitFor();
      await panel.getByPlaceholder('描述需求，或补充参考案例…').fill('新建一个画布，搭一条出图工作流');
      await panel.getByRole('button', { name: '发送' }).click();

      const receipts = panel.getByRole('region', { name: '操作结果' });
      await receipts.getByText('已创建并保存“春季主图”项目，已进入新画布。后续对话将操作这个画布。').waitFor({ timeout: 20000 });
      await page.locator('.project-canvas-name').getByText('春季主图').waitFor();
      await receipts.getByText('已应用画布修改：新建 1 个节点、建立 0 条连线。生成任务尚未启动。').waitFor({ timeout: 20000 });

      const chats = chatRequests();
      assertEqual(chats.length, 2, 'the request and the follow-up');
      const [first, follow] = chats;
      assert(first.body.context.projectId === undefined && first.body.context.canvas === undefined, `no project at first: ${JSON.stringify(first.body.context)}`);
      assert(first.body.context.supportedActions.includes('create_project'), 'projects can be created');
      assertEqual([follow.body.messages.at(-1).role, follow.body.messages.at(-1).content], ['user', '已进入新画布，请接着完成我上面的需求。'], 'the follow-up');
      const made = await until('the new project on disk with the node', async () => {
        const p = storedProject(home, '春季主图');
        return p && p.doc.canvas.nodes.length === 1 ? p : null;
      });
      assertEqual(follow.body.context.projectId, made.doc.id, 'the follow-up works on the new project');
      assertEqual(follow.body.context.canvas.nodes, [], 'on its empty canvas');
      assertEqual(texts(made.doc).map((t) => t.slice(1)), [['text', '春季主图需求']], 'the node saved with the new project');
      await panel.locator('.assistant-scope').getByText('春季主图').waitFor();
    });
  });

  await runner.test('asked about a folder on the canvas, the request carries the text of its materials', () => {
    const script = {
      ...gatewayBase,
      'POST /v1/assistant/chat': [{ status: 200, pieces: [event({ type: 'result', result: { reply: '看过材料了。' } })] }],
    };
    const NOTE = '面料：冰丝，颜色：雾蓝';
    const prepare = (home) => {
      writeToken(home);
      fs.mkdirSync(path.join(home, 'files'), { recursive: true });
      fs.writeFileSync(path.join(home, 'files', '面料说明.txt'), NOTE);
    };
    return withAssistantApp(runner, tools, { script, prepare, shot: 'assistant-materials' }, async ({ page, host, home, chats }) => {
      const imported = await (
        await fetch(`${host.url}/invoke/import_skill_materials`, {
          method: 'POST',
          headers: { 'X-Lumidra-Key': host.key, 'Content-Type': 'application/json' },
          body: JSON.stringify({ paths: [path.join(home, 'files', '面料说明.txt')] }),
        })
      ).json();
      assert(imported.ok && imported.value.length === 1, `the material imported: ${JSON.stringify(imported)}`);

      await openNewProject(page, '材料项目');
      await page.evaluate((materials) => {
        const data = { kind: 'folder', name: '面料', materials, outputMaterials: [], targetDir: '', runId: '', version: 1, directory: '', items: [], status: 'ready', errorText: '', inputErrorText: '' };
        globalThis.__lumidraProjects.current().setNodes((nodes) => [...nodes, { id: 'f1', type: 'folder', position: { x: 0, y: 0 }, data }]);
      }, imported.value);
      await page.locator('[data-node-id="f1"]').click({ button: 'right', position: { x: 24, y: 8 } });
      await page.getByRole('menuitem', { name: '让 AI 处理所选节点' }).click();
      const panel = page.getByRole('complementary', { name: '智能助手' });
      await panel.getByPlaceholder('描述需求，或补充参考案例…').fill('根据面料说明写卖点');
      await panel.getByRole('button', { name: '发送' }).click();
      await panel.getByText('看过材料了。').waitFor({ timeout: 20000 });
      const [chat] = chats();
      assert(String(chat.body.context.brief ?? '').includes(NOTE), `the material's text in the brief: ${JSON.stringify(chat.body.context)}`);
    });
  });

  await runner.test('a workflow proposal about a text node puts its skill on the open canvas, fed by that node, with its plan ready', () => {
    const plan = { title: '主图工作流', summary: '先写卖点再出图', steps: [{ id: 'copy', title: '卖点', type: 'text', instruction: '按文字写三条卖点', dependsOn: [], format: 'md' }] };
    const script = { ...gatewayBase, 'POST /v1/assistant/chat': [{ status: 200, pieces: [event({ type: 'result', result: { reply: '按这条工作流来。', plan } })] }] };
    return withAssistantApp(runner, tools, { script, shot: 'assistant-workflow' }, async ({ page, home }) => {
      await openNewProject(page, '工作流项目');
      await page.evaluate(() =>
        globalThis.__lumidraProjects.current().setNodes((nodes) => [...nodes, { id: 't1', type: 'text', position: { x: 0, y: 0 }, data: { kind: 'text', text: '春季新品：轻量保温杯' } }]),
      );
      await page.locator('[data-node-id="t1"]').click({ button: 'right', position: { x: 24, y: 8 } });
      await page.getByRole('menuitem', { name: '让 AI 处理所选节点' }).click();
      const panel = page.getByRole('complementary', { name: '智能助手' });
      await panel.getByPlaceholder('描述需求，或补充参考案例…').fill('搭一条主图工作流');
      await panel.getByRole('button', { name: '发送' }).click();
      await panel.getByRole('region', { name: '操作结果' }).getByText('工作流已加入画布，尚未启动生成。请检查参数、设置预算后执行。').waitFor({ timeout: 20000 });
      await page.locator('.react-flow__node-skill').getByText('主图工作流').first().waitFor();

      const saved = await until('the skill and its folder saved with the project', async () => {
        const p = storedProject(home, '工作流项目');
        return p && p.doc.canvas.nodes.some((n) => n.data.kind === 'skill') ? p.doc : null;
      });
      const skillNode = saved.canvas.nodes.find((n) => n.data.kind === 'skill');
      const folder = saved.canvas.nodes.find((n) => n.data.kind === 'folder');
      assert(folder, 'a folder for the deliverables');
      const kinds = saved.canvas.edges.map((e) => [e.source, e.target, e.data?.kind]);
      assert(kinds.some(([from, to, kind]) => from === 't1' && to === skillNode.id && kind === 'skill_input'), `the text node feeds the skill: ${JSON.stringify(kinds)}`);
      const runs = await until('the ready run of the plan', async () => {
        const file = path.join(home, '.lumidra', 'skill-workspace.json');
        const ws = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : null;
        return ws?.runs?.some((r) => r.status === 'ready') ? ws.runs : null;
      });
      const run = runs.find((r) => r.status === 'ready');
      assertEqual([run.nodeId, run.plan.title, run.steps.map((s) => s.status)], [skillNode.id, '主图工作流', ['waiting']], 'the plan waits on the skill node');
      assert(run.brief.includes('春季新品：轻量保温杯'), `the run reads the node asked about: ${JSON.stringify(run)}`);
    });
  });
}
