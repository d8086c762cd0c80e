// The settings page against the test host: a retention change saved with
// the dialog's answer cleans exactly the counted records, and the restore
// brings them back.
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
}
