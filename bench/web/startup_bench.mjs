// The interface's start in Debian's chromium against the real test host:
//   fonts:   a fresh home's start (the create page), with the fonts as built
//            against the same start with every font request blocked: the time
//            until the page answers (the shell shown, the fonts in and the main
//            thread quiet) and the bytes fetched by then;
//   history: the time to the shell with a long history against an empty
//            workspace, both from a scripted host (web/e2e/harness.mjs) that
//            answers at once, so that the figure is the interface's own work.
// Each figure is printed per run and as the min and median ratio against its
// reference, measured in the same run.
//
//   node bench/web/startup_bench.mjs [--build-dir build/release] [--runs 5] [--records 5000] [--only fonts|history] [--dist DIR]
//
// Needs web/dist built into lumidra-testhost and web/node_modules (playwright-core).
import fs from 'node:fs';
import path from 'node:path';
import { CHROMIUM, closeBrowser, findExecutable, launchBrowser, startScriptedHost } from '../../web/e2e/harness.mjs';
import { baseScript } from '../../web/e2e/scripted.mjs';
import { historyRecord } from '../../web/e2e/seed.mjs';
import { startTestHost } from '../../web/e2e/testhost.mjs';
import { buildDir, option, root } from './options.mjs';

const runs = Number(option('--runs', '5'));
const records = Number(option('--records', '5000'));
const only = option('--only', '');
// The main thread counts as quiet once no long task has run for this long.
const QUIET_MS = 1500;

const hex4 = (n) => n.toString(16).padStart(4, '0');
const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGPQ0DhBU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULABnrYD1Ls2MgAAAAAElFTkSuQmCC';

/** n records as the interface writes them, each with a picture, a snapshot and a delivery: about 1.9 kB a record. */
function historyOf(n) {
  const file = '/home/user/.lumidra/assets/bench/p.png';
  return Array.from({ length: n }, (_, i) =>
    historyRecord(0, (i + 1) * 60_000, {
      id: `${hex4(i)}1111-1111-4111-8111-111111111111`,
      sourceTaskId: `${hex4(i)}aaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa`,
      prompt: `提示词 ${i + 1}：一把红色的椅子，白底，商业摄影，柔和的光线，木纹清晰，阴影自然，画面干净，适合电商主图与详情页使用，保留真实材质与比例`.repeat(4),
      brief: `需求 ${i + 1}：红色椅子电商主图`,
      results: [{ index: 0, url: `https://dl.example.net/${i}/0.png`, localPath: file }],
      durationMs: 8000 + i,
      generation: {
        model: 'img-a',
        prompt: `提示词 ${i + 1}`,
        brief: `需求 ${i + 1}`,
        negative: 'lowres, blurry',
        aspect: '1:1',
        resolution: '2K',
        standardName: '未指定',
        standardVersion: 1,
        mediaType: 'image',
        referencePaths: [file],
        useReferenceImages: true,
        count: 1,
      },
      delivery: {
        cloud: { status: 'succeeded' },
        download: { status: 'succeeded' },
        folder: { status: 'not_requested' },
        eagle: { status: 'not_requested' },
        eagleFiles: [{ localPath: file, status: 'not_requested' }],
      },
    }),
  );
}

/** Marks, inside the page, when the shell first shows and when each long task ends. */
function watchStart() {
  window.__start = { shell: null, page: null, lastLong: 0 };
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__start.lastLong = Math.max(window.__start.lastLong, entry.startTime + entry.duration);
  }).observe({ type: 'longtask', buffered: true });
  const seen = () => {
    if (window.__start.shell === null && document.querySelector('.app-shell .sidebar-item')) window.__start.shell = performance.now();
    if (window.__start.page === null && document.querySelector('.create-page')) window.__start.page = performance.now();
  };
  new MutationObserver(seen).observe(document, { childList: true, subtree: true });
}

async function start(binary, { workspace = null, blockFonts = false, waitQuiet = true }) {
  const started = workspace
    ? { ready: startScriptedHost(distDir, baseScript({ get_workspace_data: () => workspace })), stop: async () => (await started.ready).stop() }
    : startTestHost(binary, []);
  let browser = null;
  try {
    const host = await started.ready;
    browser = await launchBrowser({ viewport: { width: 1440, height: 900 } });
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    let bytes = 0;
    let fontBytes = 0;
    const fonts = new Set();
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Network.enable');
    const urls = new Map();
    cdp.on('Network.requestWillBeSent', (e) => urls.set(e.requestId, e.request.url));
    cdp.on('Network.loadingFinished', (e) => {
      bytes += e.encodedDataLength;
      const url = urls.get(e.requestId) ?? '';
      if (/\.(otf|ttf|woff2?)$/.test(url)) {
        fontBytes += e.encodedDataLength;
        fonts.add(url);
      }
    });
    // Blocked by the browser itself: a route handler would stop every request
    // of the blocked start on its way through this process and slow it.
    if (blockFonts) await cdp.send('Network.setBlockedURLs', { urls: ['*.otf', '*.ttf', '*.woff', '*.woff2'] });
    await page.addInitScript(watchStart);
    await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
    await page.waitForFunction(() => window.__start?.shell !== null, undefined, { timeout: 180000, polling: 50 });
    const shell = await page.evaluate(() => window.__start.shell);
    if (!waitQuiet) {
      await page.waitForFunction(() => window.__start.page !== null, undefined, { timeout: 180000, polling: 50 });
      return { shell, page: await page.evaluate(() => window.__start.page) };
    }
    await page.waitForFunction(
      (quiet) => document.fonts.status === 'loaded' && performance.now() - Math.max(window.__start.shell, window.__start.lastLong) > quiet,
      QUIET_MS,
      { timeout: 180000, polling: 100 },
    );
    const interactive = await page.evaluate(() => Math.max(window.__start.shell, window.__start.lastLong));
    return { shell, interactive, bytes, fontBytes, fontFiles: fonts.size, fontNames: [...fonts].map((u) => path.basename(u)).sort() };
  } finally {
    await browser?.close();
    await started.stop();
  }
}

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
};
const minAndMedian = (values) => `${Math.min(...values).toFixed(2)}x min, ${median(values).toFixed(2)}x median`;
const kb = (n) => `${(n / 1024).toFixed(0)} kB`;

// --dist: another build of the interface (a before and after); the history part only, as the test host embeds its own.
const distDir = option('--dist', path.join(root, 'web', 'dist'));
const binary = findExecutable(buildDir, 'lumidra-testhost');
if (!binary || !fs.existsSync(CHROMIUM)) {
  console.log(`skipped: needs lumidra-testhost under ${buildDir} and ${CHROMIUM}`);
  process.exit(77);
}

if (only !== 'history') {
  const time = [];
  const size = [];
  for (let run = 1; run <= runs; run++) {
    const blocked = await start(binary, { blockFonts: true });
    const loaded = await start(binary, {});
    time.push(loaded.interactive / blocked.interactive);
    size.push(loaded.bytes / blocked.bytes);
    console.log(
      `fonts run ${run}: answers at ${loaded.interactive.toFixed(0)} ms (fonts blocked ${blocked.interactive.toFixed(0)} ms), ` +
        `fetched ${kb(loaded.bytes)} of which ${loaded.fontFiles} font files ${kb(loaded.fontBytes)} (fonts blocked ${kb(blocked.bytes)})`,
    );
    if (run === 1) console.log(`  font files fetched: ${loaded.fontNames.join(', ')}`);
  }
  console.log(`fonts: interactive time ${minAndMedian(time)}, bytes fetched at start ${minAndMedian(size)} the start with fonts blocked (${runs} runs)`);
}

if (only !== 'fonts') {
  const ratios = [];
  const pageRatios = [];
  for (let run = 1; run <= runs; run++) {
    const empty = await start(binary, { workspace: { schemaVersion: 2, history: [], taskQueueIds: [] }, waitQuiet: false });
    const workspace = { schemaVersion: 2, history: historyOf(records), taskQueueIds: [] };
    const size = Buffer.byteLength(JSON.stringify(workspace));
    const long = await start(binary, { workspace, waitQuiet: false });
    ratios.push(long.shell / empty.shell);
    pageRatios.push(long.page / empty.page);
    console.log(
      `history run ${run}: with ${records} records (${(size / 1048576).toFixed(1)} MB) shell at ${long.shell.toFixed(0)} ms, create page at ${long.page.toFixed(0)} ms; ` +
        `empty: ${empty.shell.toFixed(0)} ms, ${empty.page.toFixed(0)} ms`,
    );
  }
  console.log(`history: time to shell with ${records} records ${minAndMedian(ratios)} an empty workspace (${runs} runs; aim within 1.5x)`);
  console.log(`history: time to the create page (the workspace read) ${minAndMedian(pageRatios)} an empty workspace (${runs} runs)`);
}

// The shared browser keeps the process alive until it ends.
await closeBrowser();
