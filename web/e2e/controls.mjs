// The shared controls as a user meets them in Debian's chromium: the probe
// page (e2e/probe) built with the real style sheet and served like the
// embedded interface, with the test host's event stream scripted.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { assert, assertEqual, assertFadedOut, buildProbePage, launchBrowser, motionSettled, startScriptedHost, until, watchExit } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

const buildProbe = () => buildProbePage(path.join(here, 'probe'), 'lumidra-probe-');

const focusedText = (page) => page.evaluate(() => document.activeElement?.getAttribute('aria-label') || document.activeElement?.textContent || '');

async function openProbe(host, options = {}) {
  const browser = await launchBrowser(options);
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${host.url}/#lumidra-key=${host.key}`);
  await page.getByRole('button', { name: '页面菜单' }).waitFor({ timeout: 15000 });
  return { page, browser, errors };
}

export async function controlsSuite(runner) {
  let probeDir;
  try {
    probeDir = await buildProbe();
  } catch (error) {
    runner.test('the controls probe page builds', () => {
      throw error;
    });
    return;
  }
  const withProbe = async (options, fn) => {
    const host = await startScriptedHost(probeDir, {});
    const { page, browser, errors } = await openProbe(host, options);
    try {
      await fn(page, host);
      assertEqual(errors, [], 'page errors');
    } finally {
      await browser.close();
      await host.stop();
    }
  };

  try {
    await runner.test('an action menu takes the focus the first time it opens: arrows move, Escape closes, Enter chooses', () =>
      withProbe({}, async (page) => {
        const trigger = page.getByRole('button', { name: '页面菜单' });
        await trigger.focus();
        await page.keyboard.press('Enter');
        await page.getByRole('menu', { name: '页面菜单' }).waitFor();
        assertEqual(await focusedText(page), '重命名', 'first enabled item focused on the first open');
        await page.keyboard.press('ArrowDown');
        assertEqual(await focusedText(page), '导出', 'ArrowDown');
        await page.keyboard.press('ArrowDown');
        assertEqual(await focusedText(page), '重命名', 'ArrowDown wraps past the disabled item');
        await page.keyboard.press('Escape');
        await page.getByRole('menu').waitFor({ state: 'detached' });
        assertEqual(await trigger.evaluate((el) => el === document.activeElement), true, 'focus back on the trigger');
        await trigger.click();
        await page.keyboard.press('End');
        await page.keyboard.press('Enter');
        await page.getByTestId('chosen').filter({ hasText: '导出' }).waitFor();
      }),
    );

    await runner.test('inside a dialog: Escape closes the action menu, then the dialog; Tab out of a select list reaches the next control once', () =>
      withProbe({}, async (page) => {
        await page.getByRole('button', { name: '打开对话框' }).click();
        const dialog = page.getByRole('dialog', { name: '对话框' });
        await dialog.waitFor();
        await page.getByRole('button', { name: '更多操作' }).click();
        assertEqual(await focusedText(page), '复制', 'the menu has the focus');
        await page.keyboard.press('Escape');
        await page.getByRole('menu').waitFor({ state: 'detached' });
        assertEqual(await dialog.count(), 1, 'the dialog stays');
        assertEqual(await focusedText(page), '更多操作', 'focus on the trigger');
        await page.keyboard.press('Escape');
        await dialog.waitFor({ state: 'detached' });

        await page.getByRole('button', { name: '打开对话框' }).click();
        await dialog.waitFor();
        await page.getByRole('button', { name: '模型' }).focus();
        await page.keyboard.press('ArrowDown');
        await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'option');
        await page.keyboard.press('Tab');
        assertEqual(await focusedText(page), '保存', 'Tab from the list');
        await page.keyboard.press('Tab');
        assertEqual(await focusedText(page), '关闭编辑窗口', "the dialog's own cycle goes on from there");
      }),
    );

    await runner.test('menus leave with their exit motion; with reduced motion they go at once', async () => {
      await withProbe({}, async (page) => {
        await page.getByRole('button', { name: '页面菜单' }).click();
        const menu = page.getByRole('menu');
        await menu.waitFor();
        await motionSettled(page, '.action-menu');
        const watch = await watchExit(page, '.action-menu', 'opacity');
        await page.keyboard.press('Escape');
        assertFadedOut(await watch.result(), 'the menu');

        await page.getByRole('button', { name: '画幅' }).click();
        await page.getByRole('listbox').waitFor();
        await motionSettled(page, '.select-menu');
        await page.keyboard.press('ArrowDown');
        await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'option');
        const listWatch = await watchExit(page, '.select-menu', 'opacity');
        await page.keyboard.press('Escape');
        assertFadedOut(await listWatch.result(), 'the list');
      });
      await withProbe({ reducedMotion: 'reduce' }, async (page) => {
        await page.getByRole('button', { name: '页面菜单' }).click();
        await page.getByRole('menu').waitFor();
        await page.keyboard.press('Escape');
        assertEqual(await page.locator('.action-menu').count(), 0, 'gone at once');
      });
    });

    await runner.test('an open select list follows its trigger when the trigger changes size', () =>
      withProbe({}, async (page) => {
        const trigger = page.getByRole('button', { name: '画幅' });
        await trigger.click();
        const list = page.getByRole('listbox');
        await list.waitFor();
        const before = await list.boundingBox();
        assertEqual(Math.round(before.width), Math.round((await trigger.boundingBox()).width), 'list as wide as the trigger');
        await trigger.evaluate((el) => {
          el.style.width = '320px';
          el.style.marginLeft = '60px';
        });
        await page.waitForFunction(() => Math.round(document.querySelector('.select-menu').getBoundingClientRect().width) === 320);
        const after = await list.boundingBox();
        const moved = await trigger.boundingBox();
        assertEqual([Math.round(after.x), Math.round(after.width)], [Math.round(moved.x), 320], 'placed again');
      }),
    );

    await runner.test("the window's file drops reach the target under the pointer, in page pixels at a scale of 2", () =>
      withProbe({ deviceScaleFactor: 2 }, async (page, host) => {
        await until('the page listening for host events', () => host.streams() > 0);
        const zone = await page.getByTestId('drop-zone').boundingBox();
        const inside = { x: (zone.x + 20) * 2, y: (zone.y + 20) * 2 };
        // Inside in page pixels only when divided by the ratio.
        assert(inside.x > zone.x + zone.width || inside.y > zone.y + zone.height, 'the physical point lies outside the zone');
        host.emit('lumidra://file-drop', { type: 'enter', paths: ['/图片/a.png'], position: inside });
        host.emit('lumidra://file-drop', { type: 'over', position: inside });
        host.emit('lumidra://file-drop', { type: 'drop', paths: ['/图片/a.png'], position: inside });
        await page.getByTestId('drop-zone').filter({ hasText: 'enter /图片/a.png | over | drop /图片/a.png' }).waitFor({ timeout: 5000 });
        assertEqual(await page.getByTestId('loose-drops').textContent(), '', 'nothing for the target without a host');
        const elsewhere = { x: 2400, y: 1500 };
        host.emit('lumidra://file-drop', { type: 'enter', paths: ['/图片/b.png'], position: inside });
        host.emit('lumidra://file-drop', { type: 'over', position: elsewhere });
        host.emit('lumidra://file-drop', { type: 'drop', paths: ['/图片/b.png'], position: elsewhere });
        await page.getByTestId('loose-drops').filter({ hasText: 'over | drop /图片/b.png' }).waitFor({ timeout: 5000 });
        assert((await page.getByTestId('drop-zone').textContent()).endsWith('enter /图片/b.png | leave'), 'the zone was left');
      }),
    );
  } finally {
    fs.rmSync(probeDir, { recursive: true, force: true });
  }
}
