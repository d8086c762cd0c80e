// The history page with many records in Debian's chromium against the real
// test host: time from the rail click to the first real grid painted, and the
// longest frame while scrolling to the end (the list grows 12 cards at a
// time), each against the same page with a small history in the same run.
//
//   node bench/web/history_bench.mjs [--build-dir build/release] [--runs 3] [--records 5000] [--reference 50] [--empty-queue]
//
// Without "taskQueueIds" (the seeded default) every history task is also in
// the create page's queue, which the rail click takes down; --empty-queue
// seeds an empty queue, as the interface writes it, to time the history page alone.
//
// Needs web/dist built into lumidra-testhost and web/node_modules (playwright-core).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { CHROMIUM, findExecutable, launchBrowser } from '../../web/e2e/harness.mjs';
import { historyRecord, seedWorkspace } from '../../web/e2e/seed.mjs';
import { startTestHost } from '../../web/e2e/testhost.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const option = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
const buildDir = option('--build-dir', path.join(here, '..', '..', 'build', 'release'));
const runs = Number(option('--runs', '3'));
const large = Number(option('--records', '5000'));
const reference = Number(option('--reference', '50'));
const emptyQueue = argv.includes('--empty-queue');

const PNG =
  'iVBORw0KGgoAAAANSUhEUgAAACAAAAAgCAIAAAD8GO2jAAAAKklEQVR4nGPQ0DhBU8QwasGoBaMWjFowasGoBaMWjFowasGoBaMWDBULABnrYD1Ls2MgAAAAAElFTkSuQmCC';
const hex4 = (n) => n.toString(16).padStart(4, '0');

/** n records, newest first, each with one picture, a brief and a delivery; every 7th failed, every 11th a download failure. */
function seed(home, n) {
  const dir = path.join(home, '.lumidra', 'assets', 'bench');
  fs.mkdirSync(dir, { recursive: true });
  const pictures = Array.from({ length: 16 }, (_, i) => {
    const file = path.join(dir, `p${i}.png`);
    fs.writeFileSync(file, Buffer.from(PNG, 'base64'));
    return file;
  });
  const history = Array.from({ length: n }, (_, i) => {
    const failed = i % 7 === 6;
    const downloadFailed = i % 11 === 10;
    const record = historyRecord(0, (i + 1) * 60_000, {
      id: `${hex4(i)}1111-1111-4111-8111-111111111111`,
      sourceTaskId: `${hex4(i)}aaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa`,
      prompt: `提示词 ${i + 1}：一把红色的椅子，白底，商业摄影，柔和的光线`,
      brief: `需求 ${i + 1}`,
      status: failed ? 'failed' : 'done',
      results: failed || downloadFailed ? [] : [{ index: 0, url: '', localPath: pictures[i % pictures.length] }],
      durationMs: 8000 + i,
      delivery: {
        cloud: { status: failed ? 'failed' : 'succeeded' },
        download: downloadFailed ? { status: 'failed', error: '网络中断' } : { status: failed ? 'not_requested' : 'succeeded' },
        folder: { status: 'not_requested' },
        eagle: { status: 'not_requested' },
      },
    });
    return record;
  });
  seedWorkspace(home, emptyQueue ? { history, taskQueueIds: [] } : { history });
}

async function measure(binary, n) {
  const started = startTestHost(binary, [], (home) => seed(home, n));
  let browser = null;
  try {
    const host = await started.ready;
    browser = await launchBrowser();
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
    // The frame shows once the workspace is read; then let the start-up's own work settle.
    await page.locator('.app-shell .sidebar-item[data-page="history"]').waitFor({ timeout: 180000 });
    // Every font face loaded first: the first use of a weight parses a large CJK file, once per session.
    await page.evaluate(async () => {
      await Promise.all([...document.fonts].map((face) => face.load().catch(() => undefined)));
    });
    await page.waitForTimeout(2000);
    const firstRender = await page.evaluate(
      () =>
        new Promise((resolve) => {
          const t0 = performance.now();
          document.querySelector('.sidebar-item[data-page="history"]').click();
          const check = () => {
            if (document.querySelector('[aria-label="生图记录"] .history-card')) {
              // The frame after the grid is in the document is the one that painted it.
              requestAnimationFrame(() => resolve(performance.now() - t0));
            } else requestAnimationFrame(check);
          };
          requestAnimationFrame(check);
        }),
    );
    const scroll = await page.evaluate(
      (total) =>
        new Promise((resolve) => {
          const frame = document.querySelector('.page-frame');
          // Cards shown: the list's count where it holds only the rows in view.
          const cards = () => {
            const list = document.querySelector('[aria-label="生图记录"]');
            return Number(list?.getAttribute('data-shown') ?? list?.querySelectorAll('.history-card').length ?? 0);
          };
          let inDocument = 0;
          let last = performance.now();
          let longest = 0;
          let frames = 0;
          let settled = 0;
          const step = () => {
            const now = performance.now();
            longest = Math.max(longest, now - last);
            last = now;
            frames += 1;
            inDocument = Math.max(inDocument, document.querySelectorAll('[aria-label="生图记录"] .history-card').length);
            frame.scrollTop = frame.scrollHeight;
            const atEnd = frame.scrollHeight - frame.scrollTop - frame.clientHeight < 2;
            settled = cards() >= total && atEnd ? settled + 1 : 0;
            if (settled >= 3 || frames > 20000) resolve({ longest, frames, cards: cards(), inDocument });
            else requestAnimationFrame(step);
          };
          requestAnimationFrame(() => {
            last = performance.now();
            requestAnimationFrame(step);
          });
        }),
      n,
    );
    if (scroll.cards !== n) throw new Error(`scrolled to ${scroll.cards} of ${n} cards`);
    return { firstRender, longestFrame: scroll.longest, frames: scroll.frames, inDocument: scroll.inDocument };
  } finally {
    await browser?.close();
    await started.stop();
  }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};
const fmt = (x) => x.toFixed(2);

const binary = findExecutable(buildDir, 'lumidra-testhost');
if (!binary || !fs.existsSync(CHROMIUM)) {
  console.log(`skipped: needs lumidra-testhost under ${buildDir} and ${CHROMIUM}`);
  process.exit(77);
}
const rows = [];
for (let run = 1; run <= runs; run += 1) {
  const small = await measure(binary, reference);
  const big = await measure(binary, large);
  const row = {
    run,
    renderSmall: small.firstRender,
    renderLarge: big.firstRender,
    renderRatio: big.firstRender / small.firstRender,
    frameSmall: small.longestFrame,
    frameLarge: big.longestFrame,
    frameRatio: big.longestFrame / small.longestFrame,
    frames: big.frames,
    inDocument: big.inDocument,
  };
  rows.push(row);
  console.log(
    `run ${run}: first render ${fmt(row.renderLarge)} ms (${large}) / ${fmt(row.renderSmall)} ms (${reference}) = ${fmt(row.renderRatio)}x; ` +
      `longest frame ${fmt(row.frameLarge)} ms over ${row.frames} frames / ${fmt(row.frameSmall)} ms = ${fmt(row.frameRatio)}x; ` +
      `at most ${row.inDocument} cards in the document`,
  );
}
const pick = (key) => rows.map((r) => r[key]);
console.log(`first render ratio: min ${fmt(Math.min(...pick('renderRatio')))}x, median ${fmt(median(pick('renderRatio')))}x (aim <= 2x)`);
console.log(`longest frame with ${large}: min ${fmt(Math.min(...pick('frameLarge')))} ms, median ${fmt(median(pick('frameLarge')))} ms (aim <= 50 ms)`);
console.log(`longest frame ratio: min ${fmt(Math.min(...pick('frameRatio')))}x, median ${fmt(median(pick('frameRatio')))}x`);
