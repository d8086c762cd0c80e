// The start of the interface against a minimal React 19 page, both served by
// the scripted host (web/e2e/harness.mjs) that answers at once, in Debian's
// chromium at 1440 x 900, in the same run: the time until the create page is
// painted with its prompt field (fonts load as the app loads them: nothing is
// blocked) and the main thread has been quiet (no long task) for 1.5 s, counted
// to the later of the page shown and the end of the last long task; also the
// long tasks and the script bytes fetched by then. Aim: ≤ 1.5x. The page itself
// reports when it is done, so that no script of the driver's runs in it meanwhile;
// the order of the pages turns from round to round.
//
//   node bench/web/interactive_bench.mjs [--runs 5] [--dist web/dist] [--before other/dist]
//
// --before: another build (say, before a change) started in every round too, so both
// face the same machine load.
//
// Needs web/dist (npm run build) and web/node_modules (playwright-core, vite).
import fs from 'node:fs';
import path from 'node:path';
import { launchBrowser, startScriptedHost, closeBrowser } from '../../web/e2e/harness.mjs';
import { baseScript } from '../../web/e2e/scripted.mjs';
import { buildBenchPage, median, option, root } from './options.mjs';

const runs = Number(option('--runs', '5'));
const distDir = path.resolve(option('--dist', path.join(root, 'web', 'dist')));
const beforeDir = option('--before', '') ? path.resolve(option('--before', '')) : null;
const QUIET_MS = 1500;
// The commands of the start that the scripted host leaves unanswered, answered as the shell answers a
// fresh home: unanswered, each puts an error notice on the page that a real start never shows.
const freshHome = () => ({
  ...baseScript({}),
  load_skill_workspace: () => ({ revision: 0, runs: [], schemaVersion: 1, sessions: [], skills: [] }),
  consume_eagle_inbox_detailed: () => ({ batchId: null, assets: [], warnings: [] }),
  list_local_project_trash: () => [],
});

function watchStart(quiet) {
  const start = { page: null, lastLong: 0, longTasks: 0 };
  window.__start = start;
  // Every command is a resource entry too: room for all of them, so that no script is left out.
  performance.setResourceTimingBufferSize(100000);
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      start.longTasks += 1;
      start.lastLong = Math.max(start.lastLong, entry.startTime + entry.duration);
    }
  }).observe({ type: 'longtask', buffered: true });
  // The page reports the end itself (a console line): a wait from outside would run the driver's own
  // script in the page, tens of milliseconds on its main thread amid a start still under way.
  const settle = () => {
    if (performance.now() - Math.max(start.page, start.lastLong) <= quiet) {
      setTimeout(settle, 100);
      return;
    }
    // The scripts' bytes by then, from the page's own record rather than the driver's reading of each body.
    const js = performance.getEntriesByType('resource').filter((entry) => new URL(entry.name).pathname.endsWith('.js'));
    const bytes = (list) => list.reduce((sum, entry) => sum + entry.decodedBodySize, 0);
    const scripts = { shown: bytes(js.filter((entry) => entry.responseEnd <= start.page)), all: bytes(js) };
    console.log(`lumidra-start ${JSON.stringify({ ...start, scripts })}`);
  };
  // Shown: the frame that paints the create page with its prompt field has gone out, not the DOM change.
  let seen = false;
  new MutationObserver(() => {
    if (seen || !document.querySelector('.create-page textarea')) return;
    seen = true;
    requestAnimationFrame(() =>
      setTimeout(() => {
        start.page = performance.now();
        settle();
      }, 0),
    );
  }).observe(document, { childList: true, subtree: true });
}

async function start(dir, script) {
  const host = await startScriptedHost(dir, script);
  const browser = await launchBrowser({ viewport: { width: 1440, height: 900 } });
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.addInitScript(watchStart, QUIET_MS);
    const reported = page.waitForEvent('console', { predicate: (message) => message.text().startsWith('lumidra-start '), timeout: 180000 });
    await page.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
    const { page: shown, lastLong, longTasks, scripts } = JSON.parse((await reported).text().slice('lumidra-start '.length));
    return { interactive: Math.max(shown, lastLong), shown, longTasks, scripts };
  } finally {
    await browser.close();
    await host.stop();
  }
}

// The script bytes fetched by the frame shown, and by the end of the quiet time.
const kib = ({ shown, all }) => `${(shown / 1024).toFixed(0)} KiB by the frame, ${(all / 1024).toFixed(0)} KiB in all`;

const minimalDir = await buildBenchPage('minimal');
try {
  const rows = [];
  for (let run = 0; run < runs; run++) {
    // Each round starts with another page, so that none is always the first in a fresh round.
    const starts = [
      ['ours', () => start(distDir, freshHome())],
      ['minimal', () => start(minimalDir, {})],
      ...(beforeDir ? [['before', () => start(beforeDir, freshHome())]] : []),
    ];
    const got = { before: null };
    for (let i = 0; i < starts.length; i++) {
      const [name, startPage] = starts[(run + i) % starts.length];
      got[name] = await startPage();
    }
    const { ours, minimal, before } = got;
    rows.push({ ours, minimal, before });
    console.log(
      `run ${run + 1}: interactive ${ours.interactive.toFixed(0)} ms / minimal ${minimal.interactive.toFixed(0)} ms = ${(ours.interactive / minimal.interactive).toFixed(2)}x ` +
        `(create page shown at ${ours.shown.toFixed(0)} ms; ${ours.longTasks} / ${minimal.longTasks} long tasks; scripts ${kib(ours.scripts)} / ${kib(minimal.scripts)})` +
        (before ? `; before: ${before.interactive.toFixed(0)} ms = ${(before.interactive / minimal.interactive).toFixed(2)}x, ${before.longTasks} long tasks, ${kib(before.scripts)}` : ''),
    );
  }
  const ratios = rows.map((r) => r.ours.interactive / r.minimal.interactive);
  console.log(`interactive / minimal React 19 page: min ${Math.min(...ratios).toFixed(2)}x, median ${median(ratios).toFixed(2)}x`);
  console.log(`long tasks: median ${median(rows.map((r) => r.ours.longTasks))} (minimal page ${median(rows.map((r) => r.minimal.longTasks))})`);
  if (beforeDir) {
    const earlier = rows.map((r) => r.before.interactive / r.minimal.interactive);
    console.log(`before: interactive / minimal page: min ${Math.min(...earlier).toFixed(2)}x, median ${median(earlier).toFixed(2)}x; long tasks: median ${median(rows.map((r) => r.before.longTasks))}`);
  }
} finally {
  fs.rmSync(minimalDir, { recursive: true, force: true });
  await closeBrowser();
}
