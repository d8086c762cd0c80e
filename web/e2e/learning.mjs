// Learning from strong results in the history page, against the test host and
// the fake gateway: two strong results of one standard become exactly one new
// version of it in "workspace.json", and nothing is written before confirming.
import fs from 'node:fs';
import path from 'node:path';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { historyRecord, readWorkspace, seedWorkspace } from './seed.mjs';
import { until, withGatewayApp } from './testhost.mjs';

const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGPQ0DhBU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULABnrYD1Ls2MgAAAAAElFTkSuQmCC';
const STANDARD_ID = '7c1f2c1e-8d2a-4a3e-9d8e-00000000000a';
const standard = {
  id: STANDARD_ID,
  name: '电商主图',
  version: 1,
  status: 'active',
  updatedAt: '2026-12-01T00:00:00.000Z',
  rules: ['白底', '主体居中'],
  versions: [{ version: 1, createdAt: '2026-12-01T00:00:00.000Z', rules: ['白底', '主体居中'], source: '人工创建' }],
  tags: [],
  images: [],
};

const script = {
  'GET /v1/balance': [{ status: 200, body: { balanceCredits: 1000 } }],
  'GET /v1/capabilities': [{ status: 200, body: { operations: {} } }],
  'GET /v1/catalog': [{ status: 200, body: { maintenance: { enabled: false, message: '' }, flags: {}, models: [] } }],
  'POST /v1/learning/analyze': [
    { status: 200, body: { summary: '白底上主体清晰突出', suggestions: ['主体占画面约百分之七十', ' 白底 '], notes: '光线柔和均匀' } },
  ],
};

function prepareHome(home) {
  const assets = path.join(home, '.lumidra', 'assets');
  fs.mkdirSync(assets, { recursive: true });
  fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
  const history = [0, 1].map((n) => {
    const file = path.join(assets, `strong-${n}.png`);
    fs.writeFileSync(file, Buffer.from(PNG, 'base64'));
    return historyRecord(n, (n + 1) * 60_000, {
      brief: `强结果 ${n + 1}`,
      standardId: STANDARD_ID,
      standardName: '电商主图',
      results: [{ index: 0, url: '', localPath: file }],
    });
  });
  seedWorkspace(home, { standards: [standard], history });
}

export async function learningSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!binary || !gateway) {
    runner.skip('learning from strong results', `lumidra-testhost and lumidra-fake-gateway are not built under ${buildDir}`);
    return;
  }

  await runner.test('learning from two strong results adds exactly one version to their standard in "workspace.json"', async () => {
    await withGatewayApp({ host: binary, gateway }, script, prepareHome, async ({ host, page, fake, home }) => {
      await page.locator('.sidebar-item[data-page="history"]').click();
      await page.getByRole('button', { name: '从作品提炼规范' }).click();
      await page.getByText('请选择要提炼规范的作品').first().waitFor();
      for (const n of [1, 2]) await page.getByRole('checkbox', { name: `选择作品：强结果 ${n}` }).click();
      await page.locator('.learning-bar', { hasText: '已选 2 / 4' }).waitFor();
      await page.screenshot({ path: path.join(runner.artifacts, 'learning-choice.png') });
      await page.getByRole('button', { name: '开始学习' }).click();

      const review = page.getByRole('dialog', { name: '规范提炼建议' });
      await review.waitFor({ timeout: 20000 });
      await review.getByText('视觉模型分析完成，请确认后写入规范').waitFor();
      assertEqual(await review.getByRole('textbox', { name: '电商主图建议规则 1' }).inputValue(), '主体占画面约百分之七十', 'first suggestion');
      await review.getByRole('button', { name: '+ 添加规则' }).click();
      await review.getByRole('textbox', { name: '电商主图建议规则 3' }).fill('背景使用纯白无阴影');
      await page.screenshot({ path: path.join(runner.artifacts, 'learning-review.png') });

      const calls = fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/learning/analyze');
      assertEqual(calls.length, 1, 'one analysis for one standard');
      assertEqual(calls[0].body.standardName, '电商主图', 'standard name sent');
      assertEqual(calls[0].body.standardRules, '白底\n主体居中', 'standard rules sent');
      assertEqual(calls[0].body.images.length, 2, 'two images sent');
      assert(calls[0].body.images.every((i) => i.startsWith('data:image/jpeg;base64,')), 'images sent as data URLs');
      assertEqual(calls[0].body.brief, '强结果 1；强结果 2', 'briefs joined');
      assertEqual(readWorkspace(home).standards[0].version, 1, 'nothing written before confirming');

      await review.getByRole('button', { name: '确认写入规范' }).click();
      await page.locator('.toast', { hasText: '深度学习完成：已更新 1 个规范。' }).waitFor({ timeout: 10000 });
      const saved = await until('the new version on disk', () => {
        const s = readWorkspace(home).standards?.find((x) => x.id === STANDARD_ID);
        return s && s.version === 2 ? s : null;
      });
      assertEqual(saved.status, 'active', 'published');
      assertEqual(saved.rules, ['白底', '主体居中', '主体占画面约百分之七十', '背景使用纯白无阴影'], 'rules after learning');
      assertEqual(
        saved.versions.map((v) => [v.version, v.source]),
        [
          [2, '深度学习 2 张图片（豆包视觉分析）'],
          [1, '人工创建'],
        ],
        'exactly one new version',
      );
      const doc = readWorkspace(home);
      assertEqual(doc.standards.length, 1, 'no other standard');
      assertEqual(doc.proposals ?? [], [], 'no learning proposal');
      await page.getByRole('button', { name: '从作品提炼规范' }).waitFor();
    }, async (error, page) => {
      const notices = await page?.locator('.toast').allTextContents().catch(() => []);
      return new Error(`${error?.message ?? error}\n     notices: ${JSON.stringify(notices)}`);
    });
  });
}
