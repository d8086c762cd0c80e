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

export async function launchBrowser(options = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'lumidra-chromium-'));
  // A persistent context gives the browser a fresh --user-data-dir of ours.
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [...CHROMIUM_FLAGS.filter((flag) => !(options.args && flag === '--disable-gpu')), '--headless', ...(options.args ?? [])],
    viewport: options.viewport ?? { width: 1280, height: 820 },
    deviceScaleFactor: options.deviceScaleFactor ?? 1,
    reducedMotion: options.reducedMotion ?? 'no-preference',
    locale: 'zh-CN',
  });
  const close = async () => {
    await context.close().catch(() => undefined);
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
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

/**
 * Starts sampling a style property of the first element matching `selector`
 * on every frame, until it leaves the document (at most `limit` ms). Call
 * before the key or click that starts the exit; `result()` gives the values
 * seen while the element was marked `data-motion="exit"` and how long it
 * stayed so marked, and whether a transition or animation of the property
 * was running then (`moving`): on a loaded machine the frames may be too far
 * apart to catch a value between the two ends.
 */
export async function watchExit(page, selector, property, limit = 3000) {
  await page.evaluate(
    ({ selector, property, limit }) => {
      const element = document.querySelector(selector);
      window.__exitWatch = new Promise((resolve) => {
        const samples = [];
        const started = performance.now();
        let exitAt = null;
        let moving = false;
        const animates = (animation) =>
          animation.playState === 'running' &&
          (animation.transitionProperty === property ||
            (animation.effect?.getKeyframes?.() ?? []).some((frame) => frame[property] !== undefined));
        const step = () => {
          const now = performance.now();
          if (!element || !element.isConnected || now - started > limit) {
            resolve({ samples, moving, detached: !element?.isConnected, exitMs: exitAt === null ? null : Math.round(now - exitAt) });
            return;
          }
          if (element.getAttribute('data-motion') === 'exit') {
            exitAt ??= now;
            samples.push(getComputedStyle(element)[property]);
            moving ||= element.getAnimations().some(animates);
          }
          requestAnimationFrame(step);
        };
        step();
      });
    },
    { selector, property, limit },
  );
  return { result: () => page.evaluate(() => window.__exitWatch) };
}

/** Whether a watched exit faded: seen between 1 and 0, or fading. */
export function exitFaded(exit) {
  return exit.moving || exit.samples.map(Number).some((o) => o > 0 && o < 1);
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
