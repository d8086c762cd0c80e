// The built interface served by the real test host (the same embedded assets
// and policy as the window). Parts that need binaries not built yet are
// skipped with the reason.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  assert,
  assertEqual,
  commandsSettled,
  findExecutable,
  invoked,
  launchBrowser,
  recordInvokes,
  REVEAL_FALLBACK_MS,
  until,
} from './harness.mjs';

export { until };

/** A test host on a fresh home, or on `options.home` (kept when it stops, for a restart on the same home). */
export function startTestHost(binary, args, prepareHome = () => {}, options = {}) {
  const home = options.home ?? fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-testhost-'));
  if (!options.home) prepareHome(home);
  const child = spawn(binary, ['--home', home, ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no LISTENING line from the test host: ${output}`)), 20000);
    child.stdout.on('data', (chunk) => {
      output += chunk.toString();
      const match = /LISTENING (http:\/\/127\.0\.0\.1:\d+) (\S+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ url: match[1], key: match[2] });
      }
    });
    child.stderr.on('data', (chunk) => (output += chunk.toString()));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the test host ended (${code}): ${output}`));
    });
  });
  const stop = async (signal = 'SIGTERM') => {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill(signal);
      await new Promise((resolve) => child.once('exit', resolve));
    }
    if (!options.home && !options.keepHome) fs.rmSync(home, { recursive: true, force: true });
  };
  return { ready, stop, home };
}

export async function windowState(host) {
  const response = await fetch(`${host.url}/__test__/window`, { headers: { 'X-Lumidra-Key': host.key } });
  return response.json();
}

export async function testPost(host, path, body) {
  const response = await fetch(`${host.url}${path}`, {
    method: 'POST',
    headers: { 'X-Lumidra-Key': host.key, 'Content-Type': 'application/json' },
    body: body === undefined ? '' : JSON.stringify(body),
  });
  assert(response.ok, `${path}: HTTP ${response.status}`);
}

/** Host events reach the page once its event stream is open: a resize makes it ask is_maximized again. */
async function eventsConnected(host) {
  const asked = async () => (await windowState(host)).calls.filter((c) => c === 'plugin:window|is_maximized').length;
  const before = await asked();
  await until('the page\'s event stream', async () => {
    await testPost(host, `/__test__/emit?event=${encodeURIComponent('lumidra://resized')}`, {});
    await new Promise((resolve) => setTimeout(resolve, 150));
    return (await asked()) > before;
  });
}

/** Waits until the canvas node matching `selector` lies wholly inside the canvas's view. */
export const framedInView = (page, selector) =>
  page.waitForFunction((sel) => {
    const view = document.querySelector('.canvas-flow').getBoundingClientRect();
    const node = document.querySelector(sel).getBoundingClientRect();
    return node.left >= view.left && node.right <= view.right && node.top >= view.top && node.bottom <= view.bottom;
  }, selector);

export async function openApp(host, options = {}) {
  const browser = await launchBrowser(options.browserArgs ? { args: options.browserArgs } : {});
  const page = browser.context.pages()[0] ?? (await browser.context.newPage());
  await options.before?.(page);
  await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
  await page.locator('.app-shell').waitFor({ timeout: options.timeout ?? 20000 });
  await eventsConnected(host);
  return { browser, page };
}

/**
 * The fake gateway with `script`, a test host on a prepared home that uses it,
 * and the app open in chromium; all end after `run({ host, home, page, fake })`.
 * A failure is passed to `explain(error, page)` for the page's context first.
 */
export async function withGatewayApp(binaries, script, prepareHome, run, explain = (error) => error) {
  const fake = startFakeGateway(binaries.gateway, script);
  let started = null;
  let browser = null;
  let page = null;
  try {
    const { port } = await fake.ready;
    started = startTestHost(binaries.host, ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca], prepareHome);
    const host = await started.ready;
    ({ browser, page } = await openApp(host));
    await run({ host, home: started.home, page, fake });
  } catch (error) {
    throw await explain(error, page);
  } finally {
    await browser?.close();
    await started?.stop();
    await fake.stop();
  }
}

/** A test host started with `args` on a prepared home, with the app open; both end after `run`. */
export async function withHostApp(binary, args, prepare, run) {
  const started = startTestHost(binary, args, prepare);
  let browser = null;
  try {
    const host = await started.ready;
    let page;
    ({ browser, page } = await openApp(host));
    await run({ host, page, browser, home: started.home });
  } finally {
    await browser?.close();
    await started.stop();
  }
}

/** A test host on a prepared home with the app open on one page; both end after `run`. */
export function withAppPage(binary, prepare, open, run) {
  return withHostApp(binary, [], prepare, async (app) => {
    await open(app.page);
    await run(app);
  });
}

export async function testHostSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('interface served by lumidra-testhost', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  await runner.test('the test host serves the interface: it boots, reads the configuration and reveals the window', async () => {
    const started = startTestHost(binary, []);
    let browser = null;
    try {
      const host = await started.ready;
      browser = await launchBrowser();
      const page = browser.context.pages()[0] ?? (await browser.context.newPage());
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      await page.addInitScript(() => {
        window.__cspViolations = [];
        document.addEventListener('securitypolicyviolation', (e) => window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`));
      });
      await recordInvokes(page);
      // A fake clock that runs at its real pace until it is moved on.
      await page.clock.install();
      await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
      await page.locator('.app-shell').waitFor({ timeout: 20000 });
      const shows = (calls) => (calls ?? []).filter((c) => JSON.stringify(c).includes('show')).length;
      await until('the window shown', async () => shows((await windowState(host)).calls) > 0);
      // Past the reveal's fallback timer, which must not show the window again.
      await page.clock.fastForward(REVEAL_FALLBACK_MS + 200);
      assertEqual(shows(await invoked(page)), 1, 'window show calls sent');
      const state = await windowState(host);
      assertEqual(shows(state.calls), 1, 'window show calls');
      assertEqual(state.visible, true, 'window visible');
      const notices = await page.locator('.toast').allTextContents();
      assert(!notices.some((t) => t.includes('读取本地配置失败')), `configuration read failed: ${notices}`);
      assertEqual(await page.evaluate(() => window.__cspViolations), [], 'policy violations');
      assertEqual(errors, [], 'page errors');
      const faces = await page.evaluate(async () => {
        await document.fonts.load('600 14px "Lumidra Sans"', '绘枢');
        return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.weight);
      });
      assert(faces.includes('600'), `embedded face not loaded: ${faces}`);
      assertEqual((await page.locator('.sidebar').boundingBox()).width, 240, 'rail width');
      await page.screenshot({ path: `${runner.artifacts}/testhost-frame.png` });
      await page.getByRole('button', { name: '最小化' }).click();
      await until('minimise reached the host', async () => (await windowState(host)).calls.some((c) => JSON.stringify(c).includes('minimize')));
    } finally {
      await browser?.close();
      await started.stop();
    }
  });

  await runner.test('closing from the title bar: the request is held until the page destroys the window', async () => {
    const started = startTestHost(binary, []);
    let browser = null;
    try {
      const host = await started.ready;
      let page;
      ({ browser, page } = await openApp(host));
      // The workspace was read, so everything saves and nothing is asked.
      await page.locator('.create-page').waitFor();
      await page.getByRole('button', { name: '关闭', exact: true }).click();
      const state = await until('the window destroyed', async () => {
        const s = await windowState(host);
        return s.destroyed ? s : null;
      });
      assertEqual(state.closeAnswers, [{ id: 1, prevent: true }], 'the close request was held');
      const order = ['plugin:window|close', 'plugin:window|close_requested_answer', 'plugin:window|destroy'].map((c) =>
        state.calls.indexOf(c),
      );
      assert(order.every((i, n) => i >= 0 && (n === 0 || i > order[n - 1])), `close, answer, destroy in order: ${state.calls}`);
      assertEqual(state.dialogRequests.length, 0, `nothing asked: ${JSON.stringify(state.dialogRequests)}`);
    } finally {
      await browser?.close();
      await started.stop();
    }
  });

  await runner.test('closing with the workspace unreadable asks first: "继续编辑" keeps the window, "仍然关闭" closes it', async () => {
    const started = startTestHost(binary, [], (home) => {
      fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
      fs.writeFileSync(path.join(home, '.lumidra', 'workspace.json'), '{not json');
    });
    let browser = null;
    try {
      const host = await started.ready;
      let page;
      ({ browser, page } = await openApp(host, { before: recordInvokes }));
      await page.getByRole('heading', { name: '本地工作区读取失败' }).waitFor();
      await testPost(host, '/__test__/dialog-answers', [false]);
      await testPost(host, '/__test__/close-request');
      await page.locator('.toast', { hasText: '工作区尚未就绪' }).waitFor();
      let state = await until('the confirmation', async () => {
        const s = await windowState(host);
        return s.dialogRequests.length === 1 && s.pendingAnswers === 0 ? s : null;
      });
      const asked = state.dialogRequests[0].args;
      assertEqual(
        [asked.title, asked.kind, asked.okLabel, asked.cancelLabel, asked.buttons],
        ['关闭前保存未完成', 'warning', '仍然关闭', '继续编辑', 'OkCancel'],
        'confirmation',
      );
      // The page has read the answer "继续编辑" and is done with the request.
      await commandsSettled(page);
      state = await windowState(host);
      assertEqual([state.destroyed, state.closePending], [false, false], 'kept open, the request answered');

      await testPost(host, '/__test__/dialog-answers', [true]);
      await testPost(host, '/__test__/close-request');
      state = await until('the window destroyed', async () => {
        const s = await windowState(host);
        return s.destroyed ? s : null;
      });
      assertEqual(state.closeAnswers, [{ id: 1, prevent: true }, { id: 2, prevent: true }], 'both requests held');
      assertEqual(state.dialogRequests.length, 2, 'asked twice');
      assertEqual(fs.readFileSync(path.join(started.home, '.lumidra', 'workspace.json'), 'utf8'), '{not json', 'the unreadable file');
    } finally {
      await browser?.close();
      await started.stop();
    }
  });

  await runner.test('the workspace the shell wrote (built-in standards) loads; the retention cleanup saves through the real commands', async () => {
    const day = 86400000;
    const record = (id, taskId, ageDays) => ({
      id,
      createdAt: new Date(Date.now() - ageDays * day).toISOString(),
      prompt: `提示词 ${id}`,
      aspect: '1:1',
      status: 'done',
      standardName: '未指定',
      standardVersion: 1,
      sourceTaskId: taskId,
      mediaType: 'image',
      results: [],
    });
    const fresh = record('11111111-1111-4111-8111-111111111111', 'aaaaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa', 1);
    const old = record('22222222-2222-4222-8222-222222222222', 'bbbbbbbb-bbbb-4bbb-8bbb-bbbbbbbbbbbb', 60);
    const started = startTestHost(binary, [], (home) => {
      fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
      // No standards: the shell seeds the built-in ones and writes the file itself.
      fs.writeFileSync(path.join(home, '.lumidra', 'workspace.json'), JSON.stringify({ schemaVersion: 2, history: [fresh, old] }));
    });
    let browser = null;
    try {
      const host = await started.ready;
      const file = path.join(started.home, '.lumidra', 'workspace.json');
      browser = await launchBrowser();
      const page = browser.context.pages()[0] ?? (await browser.context.newPage());
      const errors = [];
      page.on('pageerror', (e) => errors.push(String(e)));
      // The last cleanup was two days ago, so the hourly cleanup runs once the workspace was read.
      await page.addInitScript((at) => localStorage.setItem('lumidra.retentionLastCleanup', String(at)), Date.now() - 2 * day);
      await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
      await page.locator('.create-page').waitFor({ timeout: 20000 });
      await page.locator('.toast', { hasText: '已清理 1 条过期记录，可在设置中恢复上次清理。' }).waitFor();
      const stored = await until('the cleanup on disk', async () => {
        const doc = JSON.parse(fs.readFileSync(file, 'utf8'));
        return doc.history.length === 1 && doc.historyCleanupBackup.length === 1 ? doc : null;
      });
      const keys = [
        'standardFolders', 'schemaVersion', 'history', 'historyCleanupBackup', 'historyCleanupQueueIds', 'historyCleanupAddedTombstones',
        'taskSnapshots', 'standards', 'references', 'proposals', 'downloadRetries', 'taskQueueIds', 'clearedTaskIds',
        'deletedHistoryTaskIds', 'knownTaskIds', 'unconfirmedKeys', 'projectTasks', 'projectCheckpoints', 'canvas',
      ];
      assertEqual(keys.filter((k) => !(k in stored)), [], 'keys missing on disk');
      assertEqual([stored.history[0].id, stored.historyCleanupBackup[0].id], [fresh.id, old.id], 'kept and backed-up records');
      assertEqual(stored.deletedHistoryTaskIds, [old.sourceTaskId], 'tombstone of the removed record');
      assertEqual(stored.historyCleanupAddedTombstones, [old.sourceTaskId], 'tombstones the cleanup added');
      assertEqual(stored.taskQueueIds, [fresh.sourceTaskId], 'the queue lost the removed task');
      assert(stored.standards.length >= 2 && stored.standards.every((s) => s.id && s.name && s.rules.length > 0), 'built-in standards kept');
      assertEqual(stored.proposals, [], 'proposals');
      assert(!('workspaceReadOnly' in stored) || stored.workspaceReadOnly === false, 'never written read-only');
      assertEqual(errors, [], 'page errors');
    } finally {
      await browser?.close();
      await started.stop();
    }
  });

  await runner.test('a read-only workspace (damaged file and backup) shows why and is never written, whatever the user does', async () => {
    const sha = (file) => crypto.createHash('sha256').update(fs.readFileSync(file)).digest('hex');
    const started = startTestHost(binary, [], (home) => {
      fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
      fs.writeFileSync(path.join(home, '.lumidra', 'workspace.json'), '{"schemaVersion":2,"history":[');
      fs.writeFileSync(path.join(home, '.lumidra', 'workspace.json.bak'), 'not json either');
    });
    let browser = null;
    try {
      const host = await started.ready;
      const files = ['workspace.json', 'workspace.json.bak'].map((f) => path.join(started.home, '.lumidra', f));
      const before = files.map(sha);
      let page;
      ({ browser, page } = await openApp(host, { before: recordInvokes }));
      const panel = page.getByRole('alert').filter({ has: page.getByRole('heading', { name: '本地工作区读取失败' }) });
      await panel.waitFor();
      const warning = '本地工作区无法读取且备份不可用，已安全回退为只读界面；原文件未被覆盖，请恢复备份后重新读取。';
      await panel.getByText(warning).waitFor();
      await panel.getByText('尚未保存新数据，原工作区保持不变。').waitFor();
      await page.locator('.toast', { hasText: `读取本地工作区失败：${warning}` }).waitFor();
      // What a user might do next: read again, type, undo, try to close and stay.
      await panel.getByRole('button', { name: '重新读取' }).click();
      await panel.waitFor();
      await page.keyboard.type('abc');
      await page.keyboard.press('Control+z');
      await testPost(host, '/__test__/dialog-answers', [false]);
      await testPost(host, '/__test__/close-request');
      await until('the close confirmation', async () => (await windowState(host)).dialogRequests.length === 1);
      await commandsSettled(page);
      assertEqual(files.map(sha), before, 'SHA-256 of the workspace and its backup');
      assert(!fs.existsSync(path.join(started.home, '.lumidra', 'workspace.json.tmp')), 'no temporary write');
    } finally {
      await browser?.close();
      await started.stop();
    }
  });

  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!gateway) {
    runner.skip('the balance from the fake gateway', `lumidra-fake-gateway is not built under ${buildDir}`);
    return;
  }
  await runner.test('the balance comes from the fake gateway with the stored credential: "1.2w 图币"', async () => {
    const fake = startFakeGateway(gateway, { 'GET /v1/balance': [{ status: 200, body: { balanceCredits: 12345 } }] });
    let started = null;
    let browser = null;
    try {
      const { port } = await fake.ready;
      started = startTestHost(binary, ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca], (home) =>
        fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' })),
      );
      const host = await started.ready;
      browser = await launchBrowser();
      const page = browser.context.pages()[0] ?? (await browser.context.newPage());
      await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
      await page.locator('.balance-card', { hasText: '1.2w 图币' }).waitFor({ timeout: 20000 });
      const seen = fake.requests().filter((r) => r.path === '/v1/balance');
      assert(seen.length >= 1, 'the gateway saw the balance request');
      const auth = Object.entries(seen[0].headers ?? {}).find(([k]) => k.toLowerCase() === 'authorization');
      assertEqual(auth?.[1], 'Bearer tok-e2e', 'bearer credential');
    } finally {
      await browser?.close();
      await started?.stop();
      await fake.stop();
    }
  });
}

/** A fake peer process that prints "LISTENING 127.0.0.1:PORT" and logs each request as a JSON line. */
function startFakeProcess(binary, kind, script, args) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `lumidra-fake-${kind}-`));
  const scriptFile = path.join(dir, 'script.json');
  const log = path.join(dir, 'requests.log');
  fs.writeFileSync(scriptFile, JSON.stringify(script));
  const child = spawn(binary, ['--script', scriptFile, '--log', log, ...args(dir)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const ready = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no LISTENING line from the fake ${kind}: ${output}`)), 20000);
    child.stdout.on('data', (chunk) => {
      output += chunk.toString();
      const match = /LISTENING 127\.0\.0\.1:(\d+)/.exec(output);
      if (match) {
        clearTimeout(timer);
        resolve({ port: Number(match[1]) });
      }
    });
    child.stderr.on('data', (chunk) => (output += chunk.toString()));
    child.on('exit', (code) => {
      clearTimeout(timer);
      reject(new Error(`the fake ${kind} ended (${code}): ${output}`));
    });
  });
  const requests = () =>
    fs.existsSync(log)
      ? fs.readFileSync(log, 'utf8').split('\n').filter(Boolean).map((line) => JSON.parse(line))
      : [];
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
    }
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return { ready, stop, requests, dir };
}

export function startFakeGateway(binary, script, extraArgs = []) {
  const fake = startFakeProcess(binary, 'gateway', script, (dir) => ['--ca-out', path.join(dir, 'ca.pem'), ...extraArgs]);
  return { ...fake, ca: path.join(fake.dir, 'ca.pem') };
}

/** `lumidra-fake-eagle`: pass `127.0.0.1:${port}` to the test host's --eagle. */
export function startFakeEagle(binary, script) {
  return startFakeProcess(binary, 'eagle', script, () => []);
}
