// The built interface against a scripted host: what a user sees of the
// frame, the rail, notices and the balance, and what the page asks of the window.
import {
  assert,
  assertEqual,
  assertFadedOut,
  invoked,
  launchBrowser,
  motionSettled,
  NOTICE_LIFETIME_MS,
  REVEAL_FALLBACK_MS,
  recordInvokes,
  startScriptedHost,
  until,
  watchExit,
} from './harness.mjs';


const catalog = { models: [{ id: 'img-a', status: 'enabled', imageSizes: ['2K'] }], flags: { imageGenerate: true } };

export function baseScript(overrides = {}) {
  return {
    get_app_config: () => ({
      gen: { baseUrl: '', apiKey: '', model: 'img-a' },
      eagle: { baseUrl: 'http://localhost:41595', folderId: '', autoArchive: true },
      backendUrl: '',
      cloudCatalog: catalog,
      cloudCapabilities: null,
      migrationWarning: null,
      credentialError: null,
    }),
    refresh_capabilities: () => ({ imageGenerate: true }),
    refresh_catalog: () => catalog,
    get_balance: () => 12345,
    get_eagle_status: () => ({ connected: false }),
    list_deleted_local_project_ids: () => [],
    list_pending_local_project_deletion_ids: () => [],
    get_workspace_data: () => ({ schemaVersion: 2 }),
    save_workspace_data: () => null,
    list_local_projects: () => ({ schemaVersion: 1, projects: [], problems: [] }),
    'plugin:window|show': () => null,
    'plugin:window|is_maximized': () => false,
    'plugin:window|minimize': () => null,
    ...overrides,
  };
}

async function openPage(host, options = {}) {
  const browser = await launchBrowser(options);
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  const violations = [];
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.addInitScript(() => {
    window.__cspViolations = [];
    document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  await recordInvokes(page);
  // A fake clock that runs at its real pace until a test moves it on.
  if (options.clock) await page.clock.install();
  await page.goto(`${host.url}/#lumidra-key=${host.key}`);
  return { page, browser, violations, errors };
}

const box = (page, selector) => page.locator(selector).first().boundingBox();

export async function scriptedSuite(runner, distDir) {
  await runner.test('boots to the frame, reveals the window once, keeps the key out of the address', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser, errors } = await openPage(host, { clock: true });
    try {
      await page.locator('.app-shell').waitFor({ timeout: 15000 });
      const shows = (names) => names.filter((n) => n === 'plugin:window|show').length;
      await until('the window shown', () => shows(host.names()) > 0);
      // Past the reveal's fallback timer, which must not show the window again.
      await page.clock.fastForward(REVEAL_FALLBACK_MS + 200);
      assertEqual(shows(await invoked(page)), 1, 'window shows sent');
      assertEqual(shows(host.names()), 1, 'window shows');
      for (const name of ['get_app_config', 'get_workspace_data', 'list_local_projects', 'get_balance']) {
        assert(host.names().includes(name), `${name} was called`);
      }
      assert(!page.url().includes(host.key), 'the key left the address bar');
      assertEqual(await page.locator('.topbar-name').textContent(), '绘枢 · Lumidra', 'title bar name');
      assertEqual(await page.locator('.sidebar-version').textContent(), 'v1.7.1', 'version');
      assertEqual(await page.locator('.sidebar-item').allTextContents(), ['智能生图', '无限画布', '生图历史', '规范管理', '技能管理', '应用设置'], 'rail rows: the built pages only');
      assertEqual(await page.evaluate(() => window.__cspViolations), [], 'policy violations');
      assertEqual(await page.evaluate(() => document.querySelectorAll('style').length), 1, 'style elements');
      assertEqual(errors, [], 'page errors');
      await page.screenshot({ path: `${runner.artifacts}/frame-1280.png` });
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('frame sizes at 1280, 1000 and 960 pixels', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser } = await openPage(host);
    try {
      await page.locator('.app-shell').waitFor();
      const top = await box(page, '.topbar');
      assertEqual(top.height, 44, 'top bar height');
      assertEqual(top.width, 1280, 'top bar width');
      const rail = await box(page, '.sidebar');
      assertEqual(rail.width, 240, 'rail width');
      const control = await box(page, '.window-control');
      assertEqual([control.width, control.height], [46, 44], 'window button size');
      const logo = await box(page, '.topbar-logo');
      assertEqual([logo.width, logo.height], [72, 24], 'logo box');
      const padding = await page.locator('.page-frame').evaluate((el) => getComputedStyle(el).padding);
      assertEqual(padding, '28px 36px 36px', 'page padding');
      await page.setViewportSize({ width: 1000, height: 820 });
      assertEqual((await box(page, '.sidebar')).width, 76, 'rail at 1000 px');
      await page.setViewportSize({ width: 960, height: 700 });
      const narrow = await page.locator('.page-frame').evaluate((el) => getComputedStyle(el).padding);
      assertEqual(narrow, '0px 12px 12px', 'page padding at 960 px');
      const stack = await page.evaluate(() => getComputedStyle(document.querySelector('.app-shell')).backgroundColor);
      assertEqual(stack, 'rgb(245, 245, 245)', 'frame background');
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('the rail collapses, remembers it, and the resize handle stops at 460', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser } = await openPage(host);
    try {
      await page.locator('.app-shell').waitFor();
      const handle = page.locator('.sidebar-resizer');
      const hb = await handle.boundingBox();
      await page.mouse.move(hb.x + 3, hb.y + hb.height / 2);
      await page.mouse.down();
      await page.mouse.move(700, hb.y + hb.height / 2, { steps: 4 });
      await page.mouse.up();
      assertEqual((await box(page, '.sidebar')).width, 460, 'dragged rail width');
      assertEqual(await page.evaluate(() => localStorage.getItem('lumidra.sidebarWidth')), '460', 'stored width');
      await page.mouse.move(460, hb.y + hb.height / 2);
      await page.mouse.down();
      await page.mouse.move(300, hb.y + hb.height / 2, { steps: 3 });
      await page.keyboard.press('Escape');
      await page.mouse.up();
      assertEqual((await box(page, '.sidebar')).width, 460, 'Escape restores the width');
      await page.getByRole('button', { name: '收起侧边栏' }).click();
      assertEqual((await box(page, '.sidebar')).width, 76, 'collapsed rail');
      await page.reload();
      await page.locator('.app-shell.is-collapsed').waitFor();
      await page.getByRole('button', { name: '展开侧边栏' }).click();
      assertEqual((await box(page, '.sidebar')).width, 460, 'expanding keeps the width');
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('the balance from the host reads "1.2w 图币"; three failures read unavailable', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser } = await openPage(host);
    try {
      await page.locator('.balance-card', { hasText: '1.2w 图币' }).waitFor({ timeout: 10000 });
    } finally {
      await browser.close();
      await host.stop();
    }
    const failing = await startScriptedHost(distDir, baseScript({ get_balance: () => Promise.reject('拉取服务端余额返回 HTTP 503') }));
    const second = await openPage(failing);
    try {
      await second.page.locator('.balance-card').waitFor();
      // Each window focus reads the balance again (unless a read is under way).
      await second.page.waitForFunction(
        () => {
          window.dispatchEvent(new Event('focus'));
          return document.querySelector('.balance-card')?.textContent.includes('云端余额暂不可用');
        },
        null,
        { polling: 100 },
      );
      assert(failing.names().filter((n) => n === 'get_balance').length >= 3, 'three reads before the text');
    } finally {
      await second.browser.close();
      await failing.stop();
    }
  });

  await runner.test('a notice appears at the bottom right and leaves when closed', async () => {
    const host = await startScriptedHost(distDir, baseScript({ get_app_config: () => Promise.reject('配置写入锁不可用') }));
    const { page, browser } = await openPage(host, { clock: true });
    try {
      await page.locator('.app-shell').waitFor({ timeout: 15000 });
      const toast = page.locator('.toast.error', { hasText: '读取本地配置失败：配置写入锁不可用' });
      await toast.waitFor({ timeout: 10000 });
      assertEqual(await toast.getAttribute('role'), 'alert', 'error role');
      const stack = await box(page, '.notification-stack');
      assertEqual(Math.round(1280 - (stack.x + stack.width)), 20, 'right offset');
      assertEqual(Math.round(820 - (stack.y + stack.height)), 20, 'bottom offset');
      assertEqual(Math.round(stack.width), 420, 'stack width');
      assert((await toast.boundingBox()).height >= 48, 'toast height');
      // Past the lifetime of a passing notice, and a drawn frame later.
      await page.clock.fastForward(NOTICE_LIFETIME_MS + 500);
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assertEqual(await toast.count(), 1, 'an error stays');
      await toast.getByRole('button', { name: '关闭通知' }).click();
      await toast.waitFor({ state: 'detached' });
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('a workspace that cannot be read shows the failure panel and reads again', async () => {
    let fail = true;
    const host = await startScriptedHost(
      distDir,
      baseScript({
        get_workspace_data: () => (fail ? Promise.reject('workspace.json 损坏、过大或没有可用备份；已停止写入以保护现有数据。') : { schemaVersion: 2 }),
      }),
    );
    const { page, browser } = await openPage(host);
    try {
      await page.getByRole('heading', { name: '本地工作区读取失败' }).waitFor({ timeout: 10000 });
      await page.getByText('尚未保存新数据，原工作区保持不变。').waitFor();
      assert(!host.names().includes('save_workspace_data'), 'nothing saved');
      fail = false;
      await page.getByRole('button', { name: '重新读取' }).click();
      await page.getByRole('heading', { name: '本地工作区读取失败' }).waitFor({ state: 'detached' });
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('the title bar\'s close is held by the page, which saves and then destroys the window', async () => {
    // The shell's part: a close asks the page, whose answer it waits for.
    let host = null;
    host = await startScriptedHost(
      distDir,
      baseScript({
        'plugin:window|close': () => void host.emit('lumidra://close-requested', { id: 1 }),
        'plugin:window|close_requested_answer': () => null,
        'plugin:window|destroy': () => null,
      }),
    );
    const { page, browser, errors } = await openPage(host);
    try {
      await page.locator('.balance-card', { hasText: '1.2w 图币' }).waitFor({ timeout: 15000 });
      await until('the page listening for host events', () => host.streams() > 0);
      await page.getByRole('button', { name: '关闭', exact: true }).click();
      await until('the window destroyed', () => host.names().includes('plugin:window|destroy'));
      const closing = host.calls.filter((c) => /^plugin:(window\|(close|close_requested_answer|destroy)|dialog\|)/.test(c.command));
      assertEqual(
        closing.map((c) => [c.command, c.args]),
        [
          ['plugin:window|close', {}],
          ['plugin:window|close_requested_answer', { id: 1, prevent: true }],
          ['plugin:window|destroy', {}],
        ],
        'close, held, destroyed, nothing asked',
      );
      const names = host.names();
      assert(names.includes('save_workspace_data') && names.indexOf('save_workspace_data') < names.indexOf('plugin:window|destroy'), 'the workspace saved before the window went');
      assertEqual(errors, [], 'page errors');
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('the embedded faces load, and reduced motion stops transitions', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser } = await openPage(host, { reducedMotion: 'reduce' });
    try {
      await page.locator('.app-shell').waitFor();
      const faces = await page.evaluate(async () => {
        await Promise.all([document.fonts.load('400 14px "Lumidra Sans"', '绘枢'), document.fonts.load('600 14px "Lumidra Sans"', '绘枢')]);
        return [...document.fonts].filter((f) => f.family.includes('Lumidra Sans') && f.status === 'loaded').map((f) => f.weight);
      });
      assert(faces.includes('400') && faces.includes('600'), `loaded faces ${faces}`);
      const duration = await page.locator('.window-control').first().evaluate((el) => getComputedStyle(el).transitionDuration);
      assert(duration.split(',').every((d) => parseFloat(d) <= 0.00001), `transition ${duration}`);
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('once the window was asked for, the faces of all five weights load before the frame needs them', async () => {
    let answer = () => undefined;
    const held = new Promise((resolve) => (answer = resolve));
    const script = baseScript();
    const config = script.get_app_config;
    // The configuration held: the boot screen, which draws only two weights, stays up.
    const host = await startScriptedHost(distDir, { ...script, get_app_config: async (args) => (await held, config(args)) });
    const { page, browser, errors } = await openPage(host);
    try {
      await page.locator('.boot').waitFor();
      await until('the window asked for', () => host.names().includes('plugin:window|show'));
      const weights = () =>
        page.evaluate(() => [...new Set([...document.fonts].filter((f) => f.family.includes('Lumidra Sans') && f.status === 'loaded').map((f) => f.weight))].sort());
      await until('five weights loaded behind the boot screen', async () => (await weights()).length === 5);
      assertEqual(await weights(), ['400', '500', '600', '700', '800'], 'loaded weights');
      assert(await page.locator('.boot').isVisible(), 'still the boot screen');
      answer();
      await page.locator('.create-page textarea').waitFor();
      assertEqual(errors, [], 'page errors');
    } finally {
      answer();
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('the help dialog opens from the rail and Escape closes it', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser } = await openPage(host);
    try {
      await page.locator('.app-shell').waitFor();
      await page.getByRole('button', { name: '帮助' }).click();
      const dialog = page.getByRole('dialog', { name: 'Lumidra 使用帮助' });
      await dialog.waitFor();
      assertEqual(await dialog.locator('details').count(), 10, 'help sections');
      await page.keyboard.press('Escape');
      await dialog.waitFor({ state: 'detached' });
      await page.getByRole('button', { name: '最小化' }).click();
      await until('minimise reached the host', () => host.names().includes('plugin:window|minimize'));
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('the five weights of the design draw five faces, each heavier than the one before', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser } = await openPage(host);
    try {
      await page.locator('.app-shell').waitFor();
      const ink = await page.evaluate(async () => {
        const weights = [400, 500, 600, 700, 800];
        await Promise.all(weights.map((w) => document.fonts.load(`${w} 48px "Lumidra Sans"`, '绘枢图像')));
        const canvas = document.createElement('canvas');
        canvas.width = 600;
        canvas.height = 80;
        const ctx = canvas.getContext('2d');
        return weights.map((w) => {
          ctx.clearRect(0, 0, canvas.width, canvas.height);
          ctx.font = `${w} 48px "Lumidra Sans"`;
          ctx.fillText('绘枢图像 Lumidra', 4, 60);
          const { data } = ctx.getImageData(0, 0, canvas.width, canvas.height);
          let sum = 0;
          for (let i = 3; i < data.length; i += 4) sum += data[i];
          return sum;
        });
      });
      for (let i = 1; i < ink.length; i++) assert(ink[i] > ink[i - 1] * 1.03, `weight ${400 + i * 100} draws heavier than ${300 + i * 100}: ${ink}`);
    } finally {
      await browser.close();
      await host.stop();
    }
  });

  await runner.test('the help dialog leaves with its exit motion and gives the focus back to 帮助', async () => {
    const host = await startScriptedHost(distDir, baseScript());
    const { page, browser } = await openPage(host);
    try {
      await page.locator('.app-shell').waitFor();
      const help = page.getByRole('button', { name: '帮助' });
      await help.click();
      await page.getByRole('dialog', { name: 'Lumidra 使用帮助' }).waitFor();
      await motionSettled(page, '.editor-dialog-backdrop');
      const watch = await watchExit(page, '.editor-dialog-backdrop', 'opacity');
      await page.keyboard.press('Escape');
      assertEqual(await help.evaluate((el) => el === document.activeElement), true, 'focus back while the dialog leaves');
      assertFadedOut(await watch.result(), 'the backdrop');
    } finally {
      await browser.close();
      await host.stop();
    }
  });
}
