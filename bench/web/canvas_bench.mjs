// The canvas page with 1,000 nodes and 1,500 edges in Debian's chromium
// against the real test host, each figure against the same canvas with 50
// nodes in the same page and run: the first paint after opening the project
// (the runner's load included), and the frame time while the view is panned
// one step a frame, at 100 % and in low detail (40 %).
//
//   node bench/web/canvas_bench.mjs [--build-dir build/release] [--runs 3] [--nodes 1000] [--reference 50] [--frames 90]
//
// Needs web/dist built into lumidra-testhost and web/node_modules (playwright-core).
import { withAppPage } from '../../web/e2e/testhost.mjs';
import { median, option, testHostBinary } from './options.mjs';

const runs = Number(option('--runs', '3'));
const nodes = Number(option('--nodes', '1000'));
const reference = Number(option('--reference', '50'));
const frames = Number(option('--frames', '90'));

const binary = testHostBinary();

/** One project opened on the canvas page: the time to its first painted nodes, then the frames of a pan. */
const measure = (page, args) =>
  page.evaluate(async ({ count, zoom, frames }) => {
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
    const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
    const painted = () => {
      const node = document.querySelector('.react-flow__node');
      return node !== null && getComputedStyle(node).visibility === 'visible';
    };

    const start = performance.now();
    await projects.open(made.id);
    const opened = performance.now() - start;
    while (!painted()) await frame();
    await frame();
    const firstPaint = performance.now() - start;
    const drawn = document.querySelectorAll('.react-flow__node').length;
    const lowDetail = document.querySelector('.canvas-flow.is-lod') !== null;
    const transform = () => document.querySelector('.react-flow__viewport').style.transform;
    const before = transform();

    // Pan: a press on the pane, then one move of 8 px a frame, as a mouse drag does.
    const pane = document.querySelector('.react-flow__pane');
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
    await projects.leaveCanvas();
    const sorted = [...times].sort((a, b) => a - b);
    return {
      firstPaint,
      opened,
      drawn,
      lowDetail,
      frameMedian: sorted[Math.floor(sorted.length / 2)],
      frameP95: sorted[Math.floor(sorted.length * 0.95)],
      frameMax: sorted.at(-1),
      panned,
    };
  }, args);

const toProjects = async (page) => {
  await page.locator('.sidebar-item[data-page="projects"]').click();
  await page.getByText('从第一个本地项目开始').waitFor();
};
await withAppPage(binary, () => {}, toProjects, async ({ page }) => {
  const rows = [];
  for (let run = 0; run < runs; run++) {
    const row = {};
    for (const zoom of [1, 0.4]) {
      row[zoom] = {
        big: await measure(page, { count: nodes, zoom, frames }),
        small: await measure(page, { count: reference, zoom, frames }),
      };
    }
    rows.push(row);
    for (const m of [row[1].big, row[1].small, row[0.4].big, row[0.4].small]) if (!m.panned) throw new Error('the view did not pan');
    if (row[1].big.lowDetail || !row[0.4].big.lowDetail) throw new Error('low detail should hold at 40 % only');
    const f = (n) => n.toFixed(1);
    for (const zoom of [1, 0.4]) {
      const { big, small } = row[zoom];
      console.log(
        `run ${run + 1} at ${zoom * 100} %: first paint ${f(big.firstPaint)} ms / ${f(small.firstPaint)} ms = ${(big.firstPaint / small.firstPaint).toFixed(2)}x ` +
          `(the open itself ${f(big.opened)} / ${f(small.opened)} ms) ` +
          `(${big.drawn} / ${small.drawn} nodes drawn); pan frame median ${f(big.frameMedian)} / ${f(small.frameMedian)} ms, ` +
          `p95 ${f(big.frameP95)} / ${f(small.frameP95)} ms = ${(big.frameP95 / small.frameP95).toFixed(2)}x, max ${f(big.frameMax)} / ${f(small.frameMax)} ms`,
      );
    }
  }
  const summary = (label, pick) => {
    const ratios = rows.map(pick);
    console.log(`${label}: min ${Math.min(...ratios).toFixed(2)}x, median ${median(ratios).toFixed(2)}x`);
  };
  summary(`first paint ${nodes} / ${reference} nodes at 100 %`, (r) => r[1].big.firstPaint / r[1].small.firstPaint);
  summary(`first paint ${nodes} / ${reference} nodes at 40 % (low detail)`, (r) => r[0.4].big.firstPaint / r[0.4].small.firstPaint);
  summary(`pan frame p95 ${nodes} / ${reference} nodes at 100 %`, (r) => r[1].big.frameP95 / r[1].small.frameP95);
  summary(`pan frame p95 ${nodes} / ${reference} nodes at 40 % (low detail)`, (r) => r[0.4].big.frameP95 / r[0.4].small.frameP95);
  summary(`pan frame median ${nodes} / ${reference} nodes at 100 %`, (r) => r[1].big.frameMedian / r[1].small.frameMedian);
});
