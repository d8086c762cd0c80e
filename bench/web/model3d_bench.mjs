// A 200,000-vertex white model across the command interface, as the
// interface saves and reopens one: export, base64, save_model3d_asset,
// read_model3d_asset, fromBase64 and load, in Debian's chromium against the
// real test host; beside fromBase64 alone of the same text, in the same page
// and run.
//
//   node bench/web/model3d_bench.mjs [--build-dir build/release] [--runs 5]
//
// Needs web/dist built into lumidra-testhost and web/node_modules (playwright-core).
import fs from 'node:fs';
import path from 'node:path';
import { openApp, startTestHost } from '../../web/e2e/testhost.mjs';
import { median, option, root, testHostBinary } from './options.mjs';

const runs = Number(option('--runs', '5'));

const binary = testHostBinary();
const engineChunk = fs.readdirSync(path.join(root, 'web', 'dist', 'assets')).find((f) => /^model3d-engine-.*\.js$/.test(f));
if (!engineChunk) throw new Error('no 3D engine chunk in web/dist (npm run build)');

const started = startTestHost(binary, []);
let browser = null;
try {
  const host = await started.ready;
  let page;
  ({ browser, page } = await openApp(host));
  const rows = [];
  for (let run = 0; run < runs; run++) {
    rows.push(
      await page.evaluate(async ({ chunk, key }) => {
        const engine = await import(`/assets/${chunk}`);
        // The test host's command route, as the page's own bridge sends it.
        const call = async (command, args) => {
          const response = await fetch(`/invoke/${command}`, { method: 'POST', headers: { 'X-Lumidra-Key': key, 'Content-Type': 'application/json' }, body: JSON.stringify(args) });
          const reply = await response.json();
          if (!reply.ok) throw new Error(`${command}: ${reply.error}`);
          return reply.value;
        };
        // Nine fine ellipsoids fill the 200,000-vertex budget.
        const recipe = {
          schemaVersion: 2,
          title: 'budget',
          units: 'normalized',
          parts: Array.from({ length: 9 }, (_, i) => ({
            id: `e${i}`,
            name: `e${i}`,
            position: [i, 0, 0],
            rotation: [0, 0, 0],
            geometry: { type: 'ellipsoid', size: [1, 1, 1] },
            evidence: { kind: 'inferred', referenceIds: [] },
          })),
        };
        const scene = engine.buildRecipeScene(recipe, { quality: 'fine' });
        let t = performance.now();
        const glb = await engine.exportModelGlb(scene);
        const saved = await call('save_model3d_asset', { name: 'budget', glbBase64: engine.toBase64(glb) });
        const text = await call('read_model3d_asset', { path: saved.localPath });
        engine.disposeModel(await engine.loadModelGlb(engine.fromBase64(text)));
        const trip = performance.now() - t;
        t = performance.now();
        engine.fromBase64(text);
        const reference = performance.now() - t;
        engine.disposeModel(scene);
        return { trip, reference, bytes: glb.length };
      }, { chunk: engineChunk, key: host.key }),
    );
  }
  for (const r of rows) console.log(`round trip ${r.trip.toFixed(1)} ms, fromBase64 alone ${r.reference.toFixed(2)} ms (${(r.bytes / 1048576).toFixed(1)} MiB GLB): ${(r.trip / r.reference).toFixed(1)}x`);
  const ratios = rows.map((r) => r.trip / r.reference);
  console.log(`export + base64 + save + read_model3d_asset + load / fromBase64 alone: min ${Math.min(...ratios).toFixed(1)}x, median ${median(ratios).toFixed(1)}x`);
} finally {
  await browser?.close();
  await started.stop();
}
