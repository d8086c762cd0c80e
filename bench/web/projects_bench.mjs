// Opening a project of 1,000 nodes and autosaving it through the project
// runner in Debian's chromium against the real test host, each against the
// bare get_local_project / save_local_project round trip of the same canvas
// from the same page in the same run.
//
//   node bench/web/projects_bench.mjs [--build-dir build/release] [--runs 5] [--nodes 1000]
//
// Needs web/dist built into lumidra-testhost and web/node_modules (playwright-core).
import { median, option, testHostBinary } from './options.mjs';
import { closeBrowser } from '../../web/e2e/harness.mjs';
import { openApp, startTestHost } from '../../web/e2e/testhost.mjs';

const runs = Number(option('--runs', '5'));
const nodes = Number(option('--nodes', '1000'));

const binary = testHostBinary();

const started = startTestHost(binary, []);
let browser = null;
try {
  const host = await started.ready;
  let page;
  ({ browser, page } = await openApp(host));
  await page.locator('.sidebar-item[data-page="projects"]').click();
  await page.getByText('从第一个本地项目开始').waitFor();
  const rows = [];
  for (let run = 0; run < runs; run++) {
    rows.push(
      await page.evaluate(async (count) => {
        const projects = globalThis.__lumidraProjects;
        const client = projects.s.client;
        const canvas = {
          schemaVersion: 6,
          nodes: Array.from({ length: count }, (_, i) => ({
            id: `n${i}`,
            type: 'text',
            position: { x: (i % 40) * 260, y: Math.floor(i / 40) * 200 },
            width: 240,
            height: 160,
            data: { text: `节点 ${i} `.repeat(8) },
          })),
          edges: Array.from({ length: count - 1 }, (_, i) => ({ id: `e${i}`, source: `n${i}`, target: `n${i + 1}` })),
          viewport: { x: 0, y: 0, zoom: 1 },
          taskLinks: [],
          taskSnapshots: [],
        };
        const made = await client.createLocalProject(`基准 ${Date.now()}`, canvas);
        const t = () => performance.now();

        // Reference: the bare round trip of the same canvas.
        let start = t();
        const got = await client.getLocalProject(made.id);
        const bareGet = t() - start;
        start = t();
        await client.saveLocalProject(made.id, got.revision, got.name, got.canvas);
        const bareSave = t() - start;

        // The canvas page's drawing of the opened project is the canvas benchmark's figure (against
        // bare React Flow): here the page switch waits until the open resolved, and the autosave
        // starts once the page has drawn, so both time the runner's own work.
        const showPage = projects.s.showPage;
        const frame = () => new Promise((resolve) => requestAnimationFrame(resolve));
        // Every opened project keeps its canvas mounted (hidden) while another shows: only the shown one counts.
        const shownNodes = () => document.querySelectorAll('.project-canvas-page:not([hidden]) .react-flow__node').length;
        // As a user opens one: from the projects page.
        showPage('projects');
        while (shownNodes() > 0) await frame();
        let shown = null;
        projects.s.showPage = (name) => (shown = name);
        // The open hands the runner to the page by making it the current project; the canvas page's
        // render that this starts runs before the open resolves (every opened canvas stays mounted).
        let handed = null;
        const stopWatching = projects.subscribe(() => {
          if (handed === null && projects.getState().currentId === made.id) handed = t();
        });
        start = t();
        try {
          await projects.open(made.id);
        } finally {
          projects.s.showPage = showPage;
          stopWatching();
        }
        const resolved = t() - start;
        const open = handed - start;
        if (shown) showPage(shown);
        while (shownNodes() === 0) await frame();
        for (let i = 0; i < 3; i++) await frame();
        const runner = projects.current();
        // An autosave comes long after its edit was drawn.
        runner.setNodes((list) => list.map((n, i) => (i === 0 ? { ...n, position: { x: n.position.x + 1, y: 0 } } : n)));
        for (let i = 0; i < 3; i++) await frame();
        start = t();
        await runner.persist();
        const autosave = t() - start;
        // One project open at a time: the next round's canvas does not share the page with this one.
        await projects.leaveCanvas();
        projects.closeRunner(made.id);

        // The floor of the autosave's bytes: its three writes, bare and one after another, with what
        // they carry (the workspace with a checkpoint of two canvases, the project, the workspace
        // without it). The workspace as the interface last wrote it is what goes back. Taken last,
        // so that what it leaves to collect falls on none of the timings above.
        const { workspaceReadOnly: _readOnly, workspaceWarning: _warning, ...workspace } = await client.getWorkspace();
        const stored = await client.getLocalProject(made.id);
        const held = Array.isArray(workspace.projectCheckpoints) ? workspace.projectCheckpoints : [];
        const checkpoint = { projectId: made.id, baseRevision: stored.revision, baseCanvas: got.canvas, canvas: got.canvas };
        start = t();
        await client.saveWorkspace({ ...workspace, projectCheckpoints: [...held, checkpoint] });
        await client.saveLocalProject(made.id, stored.revision, got.name, got.canvas);
        await client.saveWorkspace(workspace);
        const bareWrites = t() - start;
        // An idle moment before the next round, whose references come first: what this one left to
        // collect is collected here rather than inside them.
        await new Promise((resolve) => setTimeout(resolve, 300));
        return { bareGet, bareSave, bareWrites, open, resolved, autosave };
      }, nodes),
    );
    const r = rows.at(-1);
    console.log(
      `run ${run + 1}: open ${r.open.toFixed(1)} ms / get ${r.bareGet.toFixed(1)} ms = ${(r.open / r.bareGet).toFixed(2)}x ` +
        `(resolved with the canvas page's render ${r.resolved.toFixed(1)} ms = ${(r.resolved / r.bareGet).toFixed(2)}x); ` +
        `autosave ${r.autosave.toFixed(1)} ms / save ${r.bareSave.toFixed(1)} ms = ${(r.autosave / r.bareSave).toFixed(2)}x ` +
        `(its three writes bare ${r.bareWrites.toFixed(1)} ms = ${(r.bareWrites / r.bareSave).toFixed(2)}x the save; ` +
        `autosave / three writes = ${(r.autosave / r.bareWrites).toFixed(2)}x)`,
    );
  }
  const openRatios = rows.map((r) => r.open / r.bareGet);
  const saveRatios = rows.map((r) => r.autosave / r.bareSave);
  const resolvedRatios = rows.map((r) => r.resolved / r.bareGet);
  console.log(`open / bare get: min ${Math.min(...openRatios).toFixed(2)}x, median ${median(openRatios).toFixed(2)}x`);
  console.log(`open resolved / bare get: min ${Math.min(...resolvedRatios).toFixed(2)}x, median ${median(resolvedRatios).toFixed(2)}x`);
  console.log(`autosave / bare save: min ${Math.min(...saveRatios).toFixed(2)}x, median ${median(saveRatios).toFixed(2)}x`);
  const writesRatios = rows.map((r) => r.bareWrites / r.bareSave);
  const overWrites = rows.map((r) => r.autosave / r.bareWrites);
  console.log(`its three writes bare / bare save: min ${Math.min(...writesRatios).toFixed(2)}x, median ${median(writesRatios).toFixed(2)}x`);
  console.log(`autosave / its three writes bare: min ${Math.min(...overWrites).toFixed(2)}x, median ${median(overWrites).toFixed(2)}x`);
} finally {
  await browser?.close();
  await started.stop();
  await closeBrowser();
}
