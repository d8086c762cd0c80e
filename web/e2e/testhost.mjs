// The built interface served by the real test host (the same embedded assets
// and policy as the window). Parts that need binaries not built yet are
// skipped with the reason.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { assert, assertEqual, findExecutable, launchBrowser } from './harness.mjs';

function startTestHost(binary, args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-testhost-'));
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
  const stop = async () => {
    if (child.exitCode === null) {
      child.kill('SIGTERM');
      await new Promise((resolve) => child.once('exit', resolve));
    }
    fs.rmSync(home, { recursive: true, force: true });
  };
  return { ready, stop, home };
}

async function windowState(host) {
  const response = await fetch(`${host.url}/__test__/window`, { headers: { 'X-Lumidra-Key': host.key } });
  return response.json();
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
      await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
      await page.locator('.app-shell').waitFor({ timeout: 20000 });
      await page.waitForTimeout(2500);
      const state = await windowState(host);
      const shows = (state.calls ?? []).filter((c) => JSON.stringify(c).includes('show'));
      assertEqual(shows.length, 1, 'window show calls');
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
      await page.waitForTimeout(300);
      const after = await windowState(host);
      assert((after.calls ?? []).some((c) => JSON.stringify(c).includes('minimize')), 'minimise reached the host');
    } finally {
      await browser?.close();
      await started.stop();
    }
  });

  const gateway = findExecutable(buildDir, 'lumidra-fake-gateway');
  if (!gateway) {
    runner.skip('the balance from the fake gateway', `lumidra-fake-gateway is not built under ${buildDir}`);
  } else {
    runner.skip('the balance from the fake gateway', 'get_balance is not in the command table yet');
  }
}
