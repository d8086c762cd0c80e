// The settings page against the test host: a retention change saved with
// the dialog's answer cleans exactly the counted records, and the restore
// brings them back.
import fs from 'node:fs';
import path from 'node:path';
import { assertEqual, findExecutable } from './harness.mjs';
import { historyRecord, readWorkspace, seedWorkspace } from './seed.mjs';
import { openApp, startTestHost, testPost, until } from './testhost.mjs';

const DAY = 86_400_000;

export async function settingsSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('settings page', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  await runner.test('saving the retention "1 周" asks, cleans the old records but keeps the shortlisted one, and the restore brings them back', async () => {
    const now = Date.now();
    const record = (n, ageDays, extra) => historyRecord(n, ageDays * DAY, extra);
    const history = [record(1, 1), record(2, 20), record(3, 40), record(4, 400, { excellent: true })];
    const started = startTestHost(binary, [], (home) => seedWorkspace(home, { history }));
    let browser = null;
    try {
      const host = await started.ready;
      let page;
      ({ browser, page } = await openApp(host));
      const ids = () => (readWorkspace(started.home).history ?? []).map((r) => r.id).sort();
      await page.locator('.sidebar-item[data-page="settings"]').click();
      await page.getByRole('button', { name: /历史记录保留时间/ }).click();
      await page.getByRole('button', { name: '历史记录保留时间', exact: true }).click();
      await page.getByRole('option', { name: '1 周' }).click();
      await page.getByText('预计清理 2 条记录').waitFor();
      // The changed policy alone marks the settings dirty, in the rail too.
      await page.locator('.sidebar-item[data-page="settings"] [aria-label="有未保存更改"]').waitFor();
      await page.screenshot({ path: `${runner.artifacts}/settings-page.png` });
      await testPost(host, '/__test__/dialog-answers', [true]);
      await page.getByRole('button', { name: '立即保存' }).click();
      await page.getByText('设置已保存到这台电脑').waitFor();
      await until('the cleanup saved', async () => ids().length === 2);
      assertEqual(ids(), [history[0].id, history[3].id], 'records kept');
      await page.getByRole('button', { name: '恢复上次清理（2 条）' }).click();
      await until('the restore saved', async () => ids().length === 4);
      assertEqual(ids(), history.map((r) => r.id), 'records restored');
    } finally {
      await browser?.close();
      await started.stop();
    }
  });

  await runner.test('the output folder chosen on the settings page is stored and survives a restart of the test host', async () => {
    let home = null;
    let browser = null;
    let started = startTestHost(binary, [], (dir) => {
      home = dir;
      fs.mkdirSync(path.join(dir, '出图', '商品'), { recursive: true });
    }, { keepHome: true });
    const folder = path.join(started.home, '出图', '商品');
    const stored = () => JSON.parse(fs.readFileSync(path.join(started.home, '.lumidra', 'config.json'), 'utf8')).output_dir;
    try {
      let host = await started.ready;
      let page;
      ({ browser, page } = await openApp(host));
      await page.locator('.sidebar-item[data-page="settings"]').click();
      await page.getByRole('button', { name: /输出文件夹/ }).click();
      // A missing folder is refused and nothing is stored.
      await testPost(host, '/__test__/dialog-answers', [path.join(started.home, '不存在')]);
      await page.getByRole('button', { name: '选择文件夹' }).click();
      await page.locator('.toast', { hasText: '保存输出文件夹失败：输出文件夹不存在或不是文件夹。' }).waitFor();
      assertEqual(stored() === folder, false, 'a refused folder is not stored');
      await testPost(host, '/__test__/dialog-answers', [folder]);
      await page.getByRole('button', { name: '选择文件夹' }).click();
      await page.locator('.toast', { hasText: `输出文件夹已保存：${folder}` }).waitFor();
      assertEqual(stored(), folder, 'output_dir in config.json');
      await browser.close();
      browser = null;
      await started.stop();

      started = startTestHost(binary, [], () => {}, { home });
      host = await started.ready;
      ({ browser, page } = await openApp(host));
      await page.locator('.sidebar-item[data-page="settings"]').click();
      await page.getByRole('button', { name: /输出文件夹/ }).click();
      await page.locator('.settings-output-path', { hasText: folder }).waitFor();
      await page.screenshot({ path: `${runner.artifacts}/settings-output-folder.png` });
    } finally {
      await browser?.close();
      await started.stop();
      if (home) fs.rmSync(home, { recursive: true, force: true });
    }
  });
}
