// The workflow runner's own main-thread work for a run of 3,000 instant steps
// against a run of 300, in one process and run: chains of ten generation
// nodes (each a reference of the next), every submission finishing at the next
// observation, saves that resolve at once. Aim: linear, the larger run ≤ 10x.
//
//   node bench/web/workflow_bench.mjs [--runs 5] [--steps 3000] [--reference 300]
//
// Needs web/node_modules (esbuild bundles the runner from web/src).
import { createRequire } from 'node:module';
import path from 'node:path';
import { median, option, root } from './options.mjs';

const runs = Number(option('--runs', '5'));
const steps = Number(option('--steps', '3000'));
const reference = Number(option('--reference', '300'));

const esbuild = createRequire(path.join(root, 'web', 'package.json'))('esbuild');
const entry = `
import { freshRunRecord, planWorkflowRun } from './src/canvas/workflow/planning';
import { WorkflowRunStore } from './src/canvas/workflow/record';
import { WorkflowRunner } from './src/canvas/workflow/runner';

export async function run(count) {
  let nodes = Array.from({ length: count }, (_, i) => ({
    id: 'g' + i, type: 'generate', position: { x: (i % 40) * 360, y: Math.floor(i / 40) * 400 }, width: 320, height: 320,
    data: { kind: 'generate', prompt: '提示 ' + i, model: 'img-1', aspect: '1:1', resolution: '2K', count: 1, status: 'idle' },
  }));
  const edges = [];
  for (let i = 0; i < count; i++) if (i % 10 !== 9 && i + 1 < count) edges.push({ id: 'e' + i, source: 'g' + i, target: 'g' + (i + 1), sourceHandle: 'out', targetHandle: 'in', data: { kind: 'reference' } });
  // The canvas's own part: a new node list for each node's change, as the project runner takes it.
  let canvasMs = 0;
  const patch = (id, data) => {
    const t = performance.now();
    nodes = nodes.map((n) => (n.id === id ? { ...n, data: { ...n.data, ...data } } : n));
    canvasMs += performance.now() - t;
  };
  const pending = [];
  let attempt = 0;
  const store = new WorkflowRunStore(null);
  const runner = new WorkflowRunner(store, {
    read: () => ({ nodes, edges, taskStates: new Map() }),
    submit: async (id) => {
      attempt += 1;
      const t = 'task-' + id + '-' + attempt;
      patch(id, { status: 'queued', taskId: t, deliveryTaskIds: [t], attemptId: 'a' + attempt, results: [] });
      pending.push(() => patch(id, { status: 'succeeded', localPath: '/o/' + t + '.png', results: [{ id: t, taskId: t, state: 'succeeded', localPath: '/o/' + t + '.png' }] }));
    },
    taskIds: () => [],
    persist: () => Promise.resolve(),
    notify: () => undefined,
    wait: async () => {
      await Promise.resolve();
      for (const finish of pending.splice(0)) finish();
    },
    clock: { now: () => 1000, setTimeout, clearTimeout, setInterval, clearInterval },
  });
  const start = performance.now();
  const plan = planWorkflowRun(nodes, edges);
  await runner.start(freshRunRecord({ plan, nodes, edges, groupId: '__all__', name: '全部工作流', now: 1000, runId: 'run-1' }));
  const ms = performance.now() - start;
  const record = store.getSnapshot();
  const done = record.run.steps.filter((s) => s.state === 'succeeded').length;
  if (done !== count) throw new Error('only ' + done + ' of ' + count + ' steps succeeded: ' + JSON.stringify(record.run.steps.find((s) => s.state !== 'succeeded')));
  return { ms, runner: ms - canvasMs };
}
`;
const built = await esbuild.build({
  stdin: { contents: entry, resolveDir: path.join(root, 'web'), loader: 'ts', sourcefile: 'workflow-bench.ts' },
  bundle: true,
  format: 'esm',
  platform: 'node',
  write: false,
  target: 'node20',
});
const { run } = await import(`data:text/javascript;base64,${Buffer.from(built.outputFiles[0].text).toString('base64')}`);

await run(reference); // warm-up
const ratios = [];
const runnerRatios = [];
for (let i = 0; i < runs; i++) {
  const small = await run(reference);
  const big = await run(steps);
  ratios.push(big.ms / small.ms);
  runnerRatios.push(big.runner / small.runner);
  console.log(
    `run ${i + 1}: ${steps} steps ${big.ms.toFixed(1)} ms / ${reference} steps ${small.ms.toFixed(1)} ms = ${(big.ms / small.ms).toFixed(2)}x; ` +
      `without the canvas's node list copies ${big.runner.toFixed(1)} / ${small.runner.toFixed(1)} ms = ${(big.runner / small.runner).toFixed(2)}x`,
  );
}
console.log(`${steps} / ${reference} steps: min ${Math.min(...ratios).toFixed(2)}x, median ${median(ratios).toFixed(2)}x`);
console.log(`${steps} / ${reference} steps, the runner's part: min ${Math.min(...runnerRatios).toFixed(2)}x, median ${median(runnerRatios).toFixed(2)}x`);
