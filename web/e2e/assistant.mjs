// The assistant panel against the test host and the fake gateway: a request
// with a DOCX and two images attached streams its stages, a stream cut in the
// middle resumes under the same request id, and a retryable failure
// regenerates under a new one.
import fs from 'node:fs';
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

const DOCX_TEXT = '春季新品主图说明：白底，主体居中';
const docx = () =>
  storedZip([
    ['[Content_Types].xml', '<?xml version="1.0" encoding="UTF-8"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/><Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/></Types>'],
    ['word/document.xml', `<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body><w:p><w:r><w:t>${DOCX_TEXT}</w:t></w:r></w:p></w:body></w:document>`],
  ]);

const event = (value) => ({ data: `data: ${JSON.stringify(value)}\n\n` });
const script = {
  'GET /v1/balance': [{ status: 200, body: { balanceCredits: 1000 } }],
  'GET /v1/capabilities': [{ status: 200, body: { operations: {} } }],
  'GET /v1/catalog': [{ status: 200, body: { maintenance: { enabled: false, message: '' }, flags: {}, models: [] } }],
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

export async function assistantSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!binary || !gateway) {
    runner.skip('assistant panel', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }

  await runner.test('a request with a DOCX and two images streams, resumes a cut under the same id and regenerates under a new one', async () => {
    await withGatewayApp({ host: binary, gateway }, script, prepareHome, async ({ host, page, fake, home }) => {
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
        const seen = fake.requests().filter((r) => r.path === '/v1/assistant/chat');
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
    }, async (error, page) => {
      await page?.screenshot({ path: path.join(runner.artifacts, 'assistant-failure.png') }).catch(() => {});
      const shown = await page?.locator('.assistant-panel').innerText().catch(() => '');
      return new Error(`${error.message}\npanel: ${shown}`);
    });
  });
}
