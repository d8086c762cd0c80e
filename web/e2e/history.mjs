// The history page against the test host on a seeded workspace of 13 records.
import { assertEqual, findExecutable } from './harness.mjs';
import { historyRecord, readWorkspace, seedWorkspace } from './seed.mjs';
import { openApp, startTestHost, testPost, until } from './testhost.mjs';

export async function historySuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('history page', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  await runner.test('the history shows 12 of 13 records, 13 after scrolling, and "清除全部历史" with the dialog\'s answer empties it and tombstones every task', async () => {
    const history = Array.from({ length: 13 }, (_, n) => historyRecord(n, (n + 1) * 3600_000));
    const started = startTestHost(binary, [], (home) => seedWorkspace(home, { history }));
    let browser = null;
    try {
      const host = await started.ready;
      let page;
      ({ browser, page } = await openApp(host));
      await page.locator('.sidebar-item[data-page="history"]').click();
      const cards = page.locator('.history-card');
      await cards.first().waitFor();
      assertEqual(await cards.count(), 12, 'cards at first');
      await page.screenshot({ path: `${runner.artifacts}/history-page.png` });
      await page.locator('.page-frame').evaluate((el) => el.scrollTo(0, el.scrollHeight));
      await until('the 13th card', async () => (await cards.count()) === 13);
      await testPost(host, '/__test__/dialog-answers', [true]);
      await page.getByRole('button', { name: '管理历史' }).click();
      await page.getByRole('menuitem', { name: '清除全部历史（13）' }).click();
      await page.getByText('还没有生图记录').waitFor();
      const stored = await until('the cleared history saved', async () => {
        const doc = readWorkspace(started.home);
        return (doc.history ?? []).length === 0 ? doc : null;
      });
      assertEqual([...(stored.deletedHistoryTaskIds ?? [])].sort(), history.map((r) => r.sourceTaskId).sort(), 'every task tombstoned');
    } finally {
      await browser?.close();
      await started.stop();
    }
  });
}
