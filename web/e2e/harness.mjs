// Small helpers for the browser tests: Debian's chromium through
// playwright-core (never a downloaded browser), a scripted stand-in of the
// test host's HTTP interface, and a minimal test runner with a summary line.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import crypto from 'node:crypto';
import { chromium } from 'playwright-core';
import { build } from 'vite';

export const CHROMIUM = process.env.LUMIDRA_CHROMIUM || '/usr/bin/chromium';
export const CHROMIUM_FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-dev-shm-usage',
];

/**
 * Records the commands the page sends (call before `goto`): `invoked(page)`
 * lists their names as they were sent, and `commandsSettled(page)` waits
 * until the page has read the answer of every command it sent. A command's
 * answer is counted once the page's own reading of it is done, so whatever
 * the page does next without waiting on anything else has been done too.
 */
export function recordInvokes(page) {
  return page.addInitScript(() => {
    window.__invoked = [];
    window.__unanswered = 0;
    const send = window.fetch.bind(window);
    window.fetch = async (input, init) => {
      const url = String(input instanceof Request ? input.url : input);
      if (!url.includes('/invoke/')) return send(input, init);
      window.__invoked.push(decodeURIComponent(url.slice(url.indexOf('/invoke/') + 8)));
      window.__unanswered += 1;
      let response;
      try {
        response = await send(input, init);
      } catch (error) {
        window.__unanswered -= 1;
        throw error;
      }
      const read = response.json.bind(response);
      response.json = () => read().finally(() => (window.__unanswered -= 1));
      return response;
    };
  });
}

export const invoked = (page) => page.evaluate(() => window.__invoked);

export const commandsSettled = (page) => page.waitForFunction(() => window.__unanswered === 0);

// One browser process for the whole run (starting one costs a second or
// more); every test gets a context of its own, with its own storage.
let shared = null;

async function browserProcess() {
  const running = await shared?.catch(() => null);
  if (running?.isConnected()) return running;
  shared = chromium.launch({ executablePath: CHROMIUM, headless: true, args: [...CHROMIUM_FLAGS, '--headless'] });
  return shared;
}

export async function launchBrowser(options = {}) {
  // Extra switches (software WebGL) are the process's own: such a test gets a browser of its own.
  const own = options.args
    ? await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: [...CHROMIUM_FLAGS.filter((flag) => flag !== '--disable-gpu'), '--headless', ...options.args],
      })
    : null;
  const browser = own ?? (await browserProcess());
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1280, height: 820 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    reducedMotion: options.reducedMotion ?? 'no-preference',
    locale: 'zh-CN',
  });
  const close = async () => {
    await context.close().catch(() => undefined);
    await own?.close().catch(() => undefined);
  };
  return { context, close };
}

/** Ends the shared browser (at the end of a run). */
export async function closeBrowser() {
  const running = await shared?.catch(() => null);
  shared = null;
  await running?.close().catch(() => undefined);
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.otf': 'font/otf',
  '.ttf': 'font/ttf',
  '.png': 'image/png',
};

/** The configured policy plus script-src 'self' and the inline style's nonce, as the shell serves it. */
export function pagePolicy(nonce) {
  return [
    "default-src 'self'",
    "img-src 'self' asset: http: https: data:",
    "media-src 'self' asset: http: https: data:",
    "connect-src 'self'",
    "script-src 'self'",
    `style-src 'self' 'nonce-${nonce}'`,
  ].join('; ');
}

/**
 * Serves dist/ like the shell's asset table (unknown paths answer the page)
 * and answers POST /invoke/<command> from a script, recording every call.
 */
export async function startScriptedHost(distDir, script) {
  const key = crypto.randomBytes(15).toString('base64url');
  const calls = [];
  const streams = new Set();
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url ?? '/', 'http://127.0.0.1');
    if (req.method === 'GET' && url.pathname === '/events') {
      if (url.searchParams.get('key') !== key) {
        res.writeHead(403).end();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-store' });
      res.write(': open\n\n');
      streams.add(res);
      req.on('close', () => streams.delete(res));
      return;
    }
    if (req.method === 'POST' && url.pathname.startsWith('/invoke/')) {
      if (req.headers['x-lumidra-key'] !== key) {
        res.writeHead(403).end();
        return;
      }
      const chunks = [];
      for await (const chunk of req) chunks.push(chunk);
      const command = decodeURIComponent(url.pathname.slice('/invoke/'.length));
      let args = {};
      try {
        args = JSON.parse(Buffer.concat(chunks).toString('utf8') || '{}');
      } catch {
        args = null;
      }
      calls.push({ command, args, at: Date.now() });
      const handler = script[command];
      let answer;
      if (!handler) answer = { ok: false, error: `命令不存在：${command}` };
      else {
        try {
          answer = { ok: true, value: (await handler(args)) ?? null };
        } catch (error) {
          answer = { ok: false, error: typeof error === 'string' ? error : String(error?.message ?? error) };
        }
      }
      res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(answer));
      return;
    }
    if (req.method !== 'GET' && req.method !== 'HEAD') {
      res.writeHead(405).end();
      return;
    }
    let file = path.join(distDir, path.normalize(url.pathname).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(distDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) file = path.join(distDir, 'index.html');
    const ext = path.extname(file);
    let body = fs.readFileSync(file);
    const headers = { 'Content-Type': TYPES[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
    if (ext === '.html') {
      const nonce = crypto.randomBytes(8).readBigUInt64BE().toString();
      body = Buffer.from(body.toString('utf8').replaceAll('__LUMIDRA_STYLE_NONCE__', nonce));
      headers['Content-Security-Policy'] = pagePolicy(nonce);
    }
    res.writeHead(200, headers).end(req.method === 'HEAD' ? undefined : body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    key,
    calls,
    names: () => calls.map((c) => c.command),
    /** Host events as the test host sends them; `streams()` says how many pages listen. */
    emit: (event, payload) => {
      for (const res of streams) res.write(`data: ${JSON.stringify({ event, payload })}\n\n`);
    },
    streams: () => streams.size,
    stop: () =>
      new Promise((resolve) => {
        for (const res of streams) res.end();
        server.close(resolve);
      }),
  };
}

export class Runner {
  constructor() {
    this.passed = 0;
    this.failed = 0;
    this.skipped = 0;
    this.artifacts = process.env.LUMIDRA_ARTIFACTS_DIR || path.join(os.tmpdir(), 'lumidra-e2e-artifacts');
    fs.mkdirSync(this.artifacts, { recursive: true });
  }

  async test(name, fn) {
    const started = Date.now();
    try {
      await fn();
      this.passed += 1;
      console.log(`ok   ${name} (${Date.now() - started} ms)`);
    } catch (error) {
      this.failed += 1;
      console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split('\n').slice(0, 6).join('\n     ')}`);
    }
  }

  skip(name, reason) {
    this.skipped += 1;
    console.log(`skip ${name}: ${reason}`);
  }
}

const UNSTYLED_CONTROLS = fs.readFileSync(new URL('./unstyled-controls.js', import.meta.url), 'utf8');

/** The controls the page shows in the browser's own look (see unstyled-controls.js), as "kind: name" lines. */
export const unstyledControls = (page) => page.evaluate(UNSTYLED_CONTROLS);

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function assertEqual(actual, expected, message) {
  const a = JSON.stringify(actual);
  const e = JSON.stringify(expected);
  if (a !== e) throw new Error(`${message}: expected ${e}, got ${a}`);
}

/** Finds an executable by name anywhere under a build tree. */
export function findExecutable(root, name) {
  if (!root || !fs.existsSync(root)) return null;
  const stack = [root];
  while (stack.length > 0) {
    const dir = stack.pop();
    let entries;
    try {
      entries = fs.readdirSync(dir, { withFileTypes: true });
    } catch {
      continue;
    }
    for (const entry of entries) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory() && !entry.name.startsWith('.') && entry.name !== 'CMakeFiles' && entry.name !== 'node_modules') stack.push(full);
      else if (entry.isFile() && entry.name === name) {
        try {
          fs.accessSync(full, fs.constants.X_OK);
          return full;
        } catch {
          // not executable
        }
      }
    }
  }
  return null;
}

// The page's own timers, read from its sources so that the two cannot drift apart.
const pageConstant = (file, name) =>
  Number(new RegExp(`export const ${name} = ([\\d_]+);`).exec(fs.readFileSync(new URL(`../src/${file}`, import.meta.url), 'utf8'))[1].replaceAll('_', ''));
export const REVEAL_FALLBACK_MS = pageConstant('app/reveal.ts', 'REVEAL_FALLBACK_MS');
export const NOTICE_LIFETIME_MS = pageConstant('lib/notifications.ts', 'NOTICE_LIFETIME_MS');

/** Waits for `check()` to give a truthy value (returned), polling; throws after `timeout` ms. */
export async function until(what, check, timeout = 10000) {
  const end = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

/** Waits until the element and everything in it run no finite animation (their entry motion is over). */
export function motionSettled(page, selector) {
  return page.waitForFunction(
    (selector) => {
      const element = document.querySelector(selector);
      return (
        element !== null &&
        element
          .getAnimations({ subtree: true })
          .every((a) => a.playState !== 'running' || a.effect?.getComputedTiming().endTime === Infinity)
      );
    },
    selector,
  );
}

/**
 * Watches the first element matching `selector` leave: call it before the key
 * or click that starts the exit. `result()` gives what the page declared for
 * `property` the moment the element was marked `data-motion="exit"` (`motion`:
 * its transitions and animations of that property, each with its kind, its
 * duration in ms and its first and last values), whether the element then
 * left the document, and the page's time between the two (`exitMs`).
 * Observers see both moments however loaded the machine is; frames sampled
 * by polling miss a 140 ms exit on a busy one.
 */
export async function watchExit(page, selector, property, limit = 10000) {
  await page.evaluate(
    ({ selector, property, limit }) => {
      const element = document.querySelector(selector);
      window.__exitWatch = new Promise((resolve) => {
        if (!element) {
          resolve({ found: false, motion: [], detached: false, exitMs: null });
          return;
        }
        let exitAt = null;
        let motion = [];
        const declared = (animation) => {
          const frames = animation.effect?.getKeyframes?.() ?? [];
          if (animation.transitionProperty !== property && !frames.some((frame) => frame[property] !== undefined)) return null;
          return {
            kind: animation.transitionProperty ? 'transition' : 'animation',
            duration: Number(animation.effect.getTiming().duration),
            from: frames[0]?.[property] ?? null,
            to: frames.at(-1)?.[property] ?? null,
          };
        };
        const marks = new MutationObserver(() => {
          if (exitAt !== null || element.getAttribute('data-motion') !== 'exit') return;
          exitAt = performance.now();
          // Reading the animations brings the style up to date: the exit's transitions start here.
          motion = element.getAnimations().map(declared).filter(Boolean);
        });
        const removal = new MutationObserver(() => {
          if (!element.isConnected) finish(true);
        });
        const timer = setTimeout(() => finish(false), limit);
        const finish = (detached) => {
          marks.disconnect();
          removal.disconnect();
          clearTimeout(timer);
          resolve({ found: true, motion, detached, exitMs: exitAt === null ? null : Math.round(performance.now() - exitAt) });
        };
        marks.observe(element, { attributes: true, attributeFilter: ['data-motion'] });
        removal.observe(document, { childList: true, subtree: true });
      });
    },
    { selector, property, limit },
  );
  return { result: () => page.evaluate(() => window.__exitWatch) };
}

/**
 * Asserts that a watched exit faded out with a transition the page declared
 * and that the element stayed in the document for (at least half) that
 * motion before it left.
 */
export function assertFadedOut(exit, what) {
  assert(exit.found, `${what}: not found`);
  assert(exit.detached, `${what} left the document`);
  const fade = exit.motion.find((m) => m.kind === 'transition' && Number(m.from) > 0 && Number(m.to) === 0 && m.duration > 0) ?? null;
  assert(fade !== null, `${what} faded out: ${JSON.stringify(exit.motion)}`);
  assert(exit.exitMs >= fade.duration / 2, `${what} stayed for its ${fade.duration} ms exit: ${exit.exitMs} ms`);
}

/** Builds a probe page (a folder with index.html) like the embedded interface, into a temporary folder. */
export async function buildProbePage(root, prefix = 'lumidra-probe-') {
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  await build({
    configFile: false,
    root,
    base: '/',
    logLevel: 'warn',
    esbuild: { jsx: 'automatic' },
    build: { outDir, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false }, target: 'es2022', reportCompressedSize: false },
  });
  return outDir;
}
