// The canvas page with 1,000 nodes and 1,500 edges in Debian's chromium
// against the real test host, each figure against a bare React Flow page (the
// same version, memoised custom nodes of the same size and layout, in a box of
// our pane's size) measured in the same run: the first paint after opening the
// project (the runner's load included) or mounting the peer, the frame time
// while the view is panned one step a frame and while it is zoomed one wheel
// step a frame, at 100 %, 40 % and 20 %; and, on the canvas probe page (an
// in-memory runner), how many node components one task's state change draws
// again (1,000 nodes against 50).
//
//   node bench/web/canvas_bench.mjs [--build-dir build/release] [--runs 5] [--nodes 1000] [--reference 50] [--frames 90]
//                                   [--growth 100,1000,5000] [--trace] [--only frames|growth|trace] [--before other/build]
//
// --growth: the first paint at each node count (100 % zoom), ours and the peer's, and how it grows.
// --trace: the rounds again at 40 % and 20 % under a Chromium performance trace, the main thread's work
// during the pan and zoom frames by kind (script, Recalc Style, Layout, Pre-paint, Paint, Layerize),
// and the raster workers' tiles, ours against the peer's.
// --before: the test host of another build (say, before a change) measured in every round of the frames
// and the trace too, against the same peer measurement, the two builds taking turns at going first.
//
// Needs web/dist built into lumidra-testhost and web/node_modules (playwright-core).
import fs from 'node:fs';
import path from 'node:path';
import { buildProbePage, closeBrowser, findExecutable, launchBrowser, startScriptedHost } from '../../web/e2e/harness.mjs';
import { withAppPage } from '../../web/e2e/testhost.mjs';
import { buildBenchPage, median, option, root, testHostBinary } from './options.mjs';

if (process.argv.includes('--help')) {
  console.log('node bench/web/canvas_bench.mjs [--build-dir build/release] [--runs 5] [--nodes 1000] [--reference 50] [--frames 90] [--growth 100,1000,5000] [--trace] [--only frames|growth|trace] [--before other/build]');
  process.exit(0);
}
const runs = Number(option('--runs', '5'));
const nodes = Number(option('--nodes', '1000'));
const reference = Number(option('--reference', '50'));
const frames = Number(option('--frames', '90'));
const growth = option('--growth', '100,1000,5000').split(',').filter(Boolean).map(Number);
const trace = process.argv.includes('--trace');
const only = option('--only', '');

const binary = testHostBinary();
const beforeBinary = option('--before', '') ? findExecutable(path.resolve(option('--before', '')), 'lumidra-testhost') : null;
if (option('--before', '') && !beforeBinary) throw new Error(`lumidra-testhost is not built under ${option('--before', '')}`);

/**
 * One canvas drawn, then the frames of a pan and of a wheel zoom: ours is a project opened on the canvas
 * page (the runner's load included), the peer is bare React Flow mounted with the same nodes and edges in
 * a box of our pane's size.
 */
const measure = (page, args) =>
  page.evaluate(async ({ mode, count, zoom, frames, size, paintOnly }) => {
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    // Every opened project keeps its canvas mounted (hidden) while another shows: only the shown one counts.
    const scope = () => (mode === 'peer' ? document : document.querySelector('.project-canvas-page:not([hidden])'));
    const find = (selector) => scope()?.querySelector(selector) ?? null;
    let firstPaint;
    let opened = 0;
    if (mode === 'peer') {
      firstPaint = await window.__peer.mount(count, zoom, size.width, size.height);
    } else {
      const projects = globalThis.__lumidraProjects;
      const client = projects.s.client;
      const columns = 40;
      const canvas = {
        schemaVersion: 6,
        nodes: Array.from({ length: count }, (_, i) => ({
          id: `n${i}`,
          type: 'text',
          position: { x: (i % columns) * 300, y: Math.floor(i / columns) * 240 },
          width: 240,
          height: 160,
          data: { text: `节点 ${i} `.repeat(6) },
        })),
        // A chain and, for half of them, the node below: one and a half edges a node.
        edges: [
          ...Array.from({ length: count - 1 }, (_, i) => ({ id: `c${i}`, source: `n${i}`, target: `n${i + 1}` })),
          ...Array.from({ length: Math.max(0, Math.min(Math.ceil(count / 2) + 1, count - columns)) }, (_, i) => ({ id: `d${i}`, source: `n${i}`, target: `n${i + columns}` })),
        ].slice(0, Math.round(count * 1.5)),
        viewport: { x: 40, y: 40, zoom },
        taskLinks: [],
        taskSnapshots: [],
      };
      const made = await client.createLocalProject(`基准 ${count} ${zoom} ${Date.now()}`, canvas);
      const painted = () => {
        const node = find('.react-flow__node');
        return node !== null && getComputedStyle(node).visibility === 'visible';
      };
      const start = performance.now();
      await projects.open(made.id);
      opened = performance.now() - start;
      while (!painted()) await frame();
      await frame();
      firstPaint = performance.now() - start;
    }
    const drawn = scope().querySelectorAll('.react-flow__node').length;
    const lowDetail = find('.canvas-flow.is-lod') !== null;
    const paneBox = find('.react-flow__pane').getBoundingClientRect();
    const leave = async () => {
      if (mode === 'peer') return;
      const projects = globalThis.__lumidraProjects;
      const id = projects.current().document.id;
      await projects.leaveCanvas();
      // One project open at a time, as the benchmark's earlier figures had it: the next round's canvas
      // does not share the page with the hidden ones of the rounds before.
      projects.closeRunner(id);
    };
    if (paintOnly) {
      await leave();
      return { firstPaint, opened, drawn, size: { width: paneBox.width, height: paneBox.height } };
    }
    const transform = () => find('.react-flow__viewport').style.transform;
    const before = transform();

    performance.mark('bench-frames-start');
    // Pan: a press on the pane, then one move of 8 px a frame, as a mouse drag does.
    const pane = find('.react-flow__pane');
    const box = pane.getBoundingClientRect();
    const at = (type, x, y) => new MouseEvent(type, { bubbles: true, cancelable: true, view: window, clientX: x, clientY: y, button: 0, buttons: type === 'mouseup' ? 0 : 1 });
    let x = box.left + box.width * 0.8;
    const y = box.top + box.height / 2;
    pane.dispatchEvent(at('mousedown', x, y));
    await frame();
    const times = [];
    let last = await frame();
    for (let i = 0; i < frames; i++) {
      x -= 8;
      window.dispatchEvent(at('mousemove', x, y));
      const now = await frame();
      times.push(now - last);
      last = now;
    }
    window.dispatchEvent(at('mouseup', x, y));
    const panned = transform() !== before;

    // Zoom: one wheel step a frame at the pane's centre, four in and four out, so
    // the zoom stays between the start and about 112 % of it (one zoom tier, one detail level).
    const cx = box.left + box.width / 2;
    const cy = box.top + box.height / 2;
    const zoomTimes = [];
    const scales = new Set();
    let tierKept = true;
    last = await frame();
    for (let i = 0; i < frames; i++) {
      const deltaY = Math.floor(i / 4) % 2 === 0 ? -20 : 20;
      pane.dispatchEvent(new WheelEvent('wheel', { bubbles: true, cancelable: true, view: window, clientX: cx, clientY: cy, deltaY, deltaMode: 0 }));
      const now = await frame();
      zoomTimes.push(now - last);
      last = now;
      scales.add(transform());
      if ((find('.canvas-flow.is-lod') !== null) !== lowDetail) tierKept = false;
    }
    performance.mark('bench-frames-end');
    const drawnAfter = scope().querySelectorAll('.react-flow__node').length;
    await leave();
    const spread = (list) => {
      const sorted = [...list].sort((a, b) => a - b);
      return { median: sorted[Math.floor(sorted.length / 2)], p95: sorted[Math.floor(sorted.length * 0.95)], max: sorted.at(-1) };
    };
    const pan = spread(times);
    const zoomed = spread(zoomTimes);
    return {
      size: { width: paneBox.width, height: paneBox.height },
      firstPaint,
      opened,
      drawn,
      drawnAfter,
      lowDetail,
      frameMedian: pan.median,
      frameP95: pan.p95,
      frameMax: pan.max,
      panned,
      zoomMedian: zoomed.median,
      zoomP95: zoomed.p95,
      zoomMax: zoomed.max,
      zoomed: scales.size > 4 && tierKept,
    };
  }, args);

/**
 * The renderer's main-thread work between the pan's first frame and the zoom's last, from a Chromium
 * performance trace: milliseconds per kind of work (Recalc Style, Layout, Pre-paint, Paint, Layerize...),
 * and the raster workers' tiles (RasterTask, on their own threads).
 */
async function traced(page, args) {
  const cdp = await page.context().newCDPSession(page);
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
  await cdp.send('Tracing.start', { categories: 'devtools.timeline,disabled-by-default-devtools.timeline,blink.user_timing', transferMode: 'ReportEvents' });
  const result = await measure(page, args);
  await cdp.send('Tracing.end');
  await complete;
  await cdp.detach();
  const mark = (name) => events.find((e) => e.name === name)?.ts;
  const [from, to] = [mark('bench-frames-start'), mark('bench-frames-end')];
  const main = new Set(events.filter((e) => e.name === 'thread_name' && e.args?.name === 'CrRendererMain').map((e) => `${e.pid}:${e.tid}`));
  const renderers = new Set([...main].map((key) => key.split(':')[0]));
  const work = new Map();
  for (const e of events) {
    if (e.ph !== 'X' || from === undefined || e.ts < from || e.ts > to) continue;
    // the raster workers' tiles, beside the main thread
    if (e.name === 'RasterTask' && renderers.has(String(e.pid))) work.set(e.name, (work.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
    if (!main.has(`${e.pid}:${e.tid}`)) continue;
    work.set(e.name, (work.get(e.name) ?? 0) + (e.dur ?? 0) / 1000);
  }
  return { result, work };
}

/**
 * The node components drawn again when one visible generation node's task
 * changes state, counted by the probe page's render counter (the one the
 * canvas browser suite reads).
 */
const redraws = (page, count) =>
  page.evaluate(async (count) => {
    const { runner, renderCounter, setTaskStates } = window.__canvasProbe;
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const columns = 40;
    runner.setEdges([]);
    runner.setNodes(
      Array.from({ length: count }, (_, i) => ({
        id: `g${i}`,
        type: 'generate',
        position: { x: (i % columns) * 360, y: Math.floor(i / columns) * 400 },
        width: 320,
        height: 320,
        data: { kind: 'generate', prompt: `提示 ${i}`, model: 'img-1', aspect: '1:1', resolution: '2K', count: 1, taskId: `t-g${i}`, status: 'queued' },
      })),
    );
    runner.setEdges(
      [
        ...Array.from({ length: count - 1 }, (_, i) => ({ id: `c${i}`, source: `g${i}`, target: `g${i + 1}` })),
        ...Array.from({ length: Math.max(0, count - columns) }, (_, i) => ({ id: `d${i}`, source: `g${i}`, target: `g${i + columns}` })),
      ].slice(0, Math.round(count * 1.5)),
    );
    while (document.querySelectorAll('.canvas-node--generate').length === 0) await frame();
    await frame();
    await frame();
    renderCounter.counts.clear();
    renderCounter.enabled = true;
    setTaskStates(new Map([['t-g1', { status: 'running' }]]));
    while (document.querySelector('.react-flow__node.canvas-state--running') === null) await frame();
    // a few frames more, so that a late draw elsewhere is counted too
    for (let i = 0; i < 5; i++) await frame();
    renderCounter.enabled = false;
    const counts = Object.fromEntries(renderCounter.counts);
    setTaskStates(new Map());
    runner.setNodes([]);
    runner.setEdges([]);
    return { draws: Object.values(counts).reduce((a, b) => a + b, 0), nodes: Object.keys(counts) };
  }, count);

/** The canvas probe page over a scripted host, built as the canvas browser suite builds it. */
async function withProbePage(run) {
  const dir = await buildProbePage(path.join(root, 'web', 'e2e', 'canvas-probe'), 'lumidra-canvas-bench-');
  const host = await startScriptedHost(dir, {});
  const browser = await launchBrowser();
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.goto(`${host.url}/`);
    await page.locator('.react-flow__pane').waitFor({ timeout: 15000 });
    await run(page);
  } finally {
    await browser.close();
    await host.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const toProjects = async (page) => {
  await page.locator('.sidebar-item[data-page="projects"]').click();
  await page.getByText('从第一个本地项目开始').waitFor();
};
const redrawRows = [];
if (!only) await withProbePage(async (page) => {
  for (let run = 0; run < runs; run++) {
    const big = await redraws(page, nodes);
    const small = await redraws(page, reference);
    redrawRows.push({ big, small });
    console.log(
      `run ${run + 1}: one task's state change drew ${big.draws} node components (${big.nodes.join(', ') || 'none'}) with ${nodes} nodes, ` +
        `${small.draws} (${small.nodes.join(', ') || 'none'}) with ${reference}`,
    );
  }
});

if (redrawRows.length > 0) {
  const draws = redrawRows.map((r) => r.big.draws);
  console.log(
    `node components drawn again by one task change with ${nodes} nodes: min ${Math.min(...draws)}, median ${median(draws)} ` +
      `(with ${reference}: median ${median(redrawRows.map((r) => r.small.draws))}); ratio ${nodes} / ${reference}: ` +
      `min ${Math.min(...redrawRows.map((r) => r.big.draws / r.small.draws)).toFixed(2)}x, median ${median(redrawRows.map((r) => r.big.draws / r.small.draws)).toFixed(2)}x`,
  );
}

const peerDir = await buildBenchPage('peer');
const peerHost = await startScriptedHost(peerDir, {});
const peerBrowser = await launchBrowser();
const zooms = [1, 0.4, 0.2];
try {
  const peerPage = peerBrowser.context.pages()[0] ?? (await peerBrowser.context.newPage());
  await peerPage.goto(`${peerHost.url}/`);
  await peerPage.waitForFunction(() => window.__peer !== undefined);
  // the build before a change, when asked for, in a test host of its own beside ours
  const withBeforePage = (run) => (beforeBinary ? withAppPage(beforeBinary, () => {}, toProjects, ({ page }) => run(page)) : run(null));
  await withAppPage(binary, () => {}, toProjects, async ({ page }) => withBeforePage(async (beforePage) => {
    // ours and the build before take turns at going first
    const both = async (run, measureOne) => {
      const first = run % 2 === 0 || !beforePage ? await measureOne(page) : null;
      const before = beforePage ? await measureOne(beforePage) : null;
      return { ours: first ?? (await measureOne(page)), before };
    };
    const rows = [];
    for (let run = 0; run < (only && only !== 'frames' ? 0 : runs); run++) {
      const row = {};
      for (const zoom of zooms) {
        const { ours, before } = await both(run, (p) => measure(p, { mode: 'ours', count: nodes, zoom, frames }));
        const peer = await measure(peerPage, { mode: 'peer', count: nodes, zoom, frames, size: ours.size });
        for (const m of [ours, peer, ...(before ? [before] : [])]) {
          if (!m.panned) throw new Error('the view did not pan');
          if (!m.zoomed) throw new Error('the view did not zoom within its detail level');
        }
        row[zoom] = { ours, peer, before };
      }
      rows.push(row);
      const f = (n) => n.toFixed(1);
      for (const zoom of zooms) {
        const { ours, peer } = row[zoom];
        console.log(
          `run ${run + 1} at ${zoom * 100} %${ours.lowDetail ? ' (low detail)' : ''}: first paint ${f(ours.firstPaint)} ms / peer ${f(peer.firstPaint)} ms = ${(ours.firstPaint / peer.firstPaint).toFixed(2)}x ` +
            `(the open itself ${f(ours.opened)} ms; ${ours.drawn} / ${peer.drawn} nodes drawn, ${ours.drawnAfter} / ${peer.drawnAfter} after); pan frame median ${f(ours.frameMedian)} / ${f(peer.frameMedian)} ms, ` +
            `p95 ${f(ours.frameP95)} / ${f(peer.frameP95)} ms = ${(ours.frameP95 / peer.frameP95).toFixed(2)}x, max ${f(ours.frameMax)} / ${f(peer.frameMax)} ms; ` +
            `zoom frame median ${f(ours.zoomMedian)} / ${f(peer.zoomMedian)} ms, p95 ${f(ours.zoomP95)} / ${f(peer.zoomP95)} ms = ${(ours.zoomP95 / peer.zoomP95).toFixed(2)}x, ` +
            `max ${f(ours.zoomMax)} / ${f(peer.zoomMax)} ms`,
        );
        const { before } = row[zoom];
        if (before) {
          console.log(
            `  before: pan frame median ${f(before.frameMedian)} ms, p95 ${f(before.frameP95)} ms = ${(before.frameP95 / peer.frameP95).toFixed(2)}x; ` +
              `zoom frame median ${f(before.zoomMedian)} ms, p95 ${f(before.zoomP95)} ms = ${(before.zoomP95 / peer.zoomP95).toFixed(2)}x`,
          );
        }
      }
    }
    const summary = (label, pick) => {
      const ratios = rows.map(pick);
      console.log(`${label}: min ${Math.min(...ratios).toFixed(2)}x, median ${median(ratios).toFixed(2)}x`);
    };
    for (const zoom of rows.length > 0 ? zooms : []) {
      const at = `${nodes} nodes at ${zoom * 100} %, ours / bare React Flow`;
      summary(`first paint ${at}`, (r) => r[zoom].ours.firstPaint / r[zoom].peer.firstPaint);
      summary(`pan frame p95 ${at}`, (r) => r[zoom].ours.frameP95 / r[zoom].peer.frameP95);
      summary(`pan frame median ${at}`, (r) => r[zoom].ours.frameMedian / r[zoom].peer.frameMedian);
      summary(`zoom frame p95 ${at}`, (r) => r[zoom].ours.zoomP95 / r[zoom].peer.zoomP95);
      summary(`zoom frame median ${at}`, (r) => r[zoom].ours.zoomMedian / r[zoom].peer.zoomMedian);
      if (beforePage) {
        const was = `${nodes} nodes at ${zoom * 100} %, the build before / bare React Flow`;
        summary(`  pan frame p95 ${was}`, (r) => r[zoom].before.frameP95 / r[zoom].peer.frameP95);
        summary(`  pan frame median ${was}`, (r) => r[zoom].before.frameMedian / r[zoom].peer.frameMedian);
        summary(`  zoom frame p95 ${was}`, (r) => r[zoom].before.zoomP95 / r[zoom].peer.zoomP95);
        summary(`  zoom frame median ${was}`, (r) => r[zoom].before.zoomMedian / r[zoom].peer.zoomMedian);
      }
    }

    if (trace) {
      const kinds = ['FunctionCall', 'UpdateLayoutTree', 'Layout', 'PrePaint', 'Paint', 'Layerize', 'RasterTask'];
      for (const zoom of [0.4, 0.2]) {
        const rounds = [];
        for (let run = 0; run < runs; run++) {
          const { ours, before } = await both(run, (p) => traced(p, { mode: 'ours', count: nodes, zoom, frames }));
          const peer = await traced(peerPage, { mode: 'peer', count: nodes, zoom, frames, size: ours.result.size });
          rounds.push({ ours: ours.work, peer: peer.work, before: before?.work });
        }
        const per = (work, name) => (work.get(name) ?? 0) / (2 * frames);
        console.log(`main-thread work a frame over the pan and zoom at ${zoom * 100} % (${nodes} nodes), ours / bare React Flow:`);
        for (const name of kinds) {
          const ratios = rounds.map((r) => per(r.ours, name) / per(r.peer, name));
          console.log(
            `  ${name}: median ${median(rounds.map((r) => per(r.ours, name))).toFixed(2)} / ${median(rounds.map((r) => per(r.peer, name))).toFixed(2)} ms, ` +
              `min ${Math.min(...ratios).toFixed(2)}x, median ${median(ratios).toFixed(2)}x` +
              (beforePage ? `; the build before ${median(rounds.map((r) => per(r.before, name))).toFixed(2)} ms, median ${median(rounds.map((r) => per(r.before, name) / per(r.peer, name))).toFixed(2)}x` : ''),
          );
        }
      }
    }

    if (!only || only === 'growth') {
      const paints = new Map(growth.map((count) => [count, []]));
      for (let run = 0; run < runs; run++) {
        for (const count of growth) {
          const ours = await measure(page, { mode: 'ours', count, zoom: 1, frames, paintOnly: true });
          const peer = await measure(peerPage, { mode: 'peer', count, zoom: 1, frames, size: ours.size, paintOnly: true });
          paints.get(count).push({ ours: ours.firstPaint, peer: peer.firstPaint });
          console.log(`run ${run + 1}, first paint of ${count} nodes at 100 %: ${ours.firstPaint.toFixed(1)} ms / peer ${peer.firstPaint.toFixed(1)} ms = ${(ours.firstPaint / peer.firstPaint).toFixed(2)}x`);
        }
      }
      const stat = (list) => `min ${Math.min(...list).toFixed(2)}x, median ${median(list).toFixed(2)}x`;
      for (const count of growth) {
        const list = paints.get(count);
        console.log(`first paint of ${count} nodes, ours / bare React Flow: ${stat(list.map((p) => p.ours / p.peer))} (ours median ${median(list.map((p) => p.ours)).toFixed(0)} ms)`);
      }
      for (let i = 1; i < growth.length; i++) {
        const [a, b] = [paints.get(growth[i - 1]), paints.get(growth[i])];
        const rounds = a.map((p, k) => ({ ours: b[k].ours / p.ours, peer: b[k].peer / p.peer }));
        console.log(
          `first paint growth ${growth[i - 1]} -> ${growth[i]} nodes (${growth[i] / growth[i - 1]}x the nodes): ours ${stat(rounds.map((r) => r.ours))}, ` +
            `bare React Flow ${stat(rounds.map((r) => r.peer))}`,
        );
      }
    }
  }));
} finally {
  await peerBrowser.close();
  await peerHost.stop();
  fs.rmSync(peerDir, { recursive: true, force: true });
}
await closeBrowser();
