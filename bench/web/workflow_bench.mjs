// The workflow runner's own main-thread work for a run of 3,000 instant steps
// against a run of 300, in one process and run: chains of ten generation
// nodes (each a reference of the next) in a project runner with its workflow
// attached, every submission finishing at the next observation, saves that
// resolve at once. The canvas's node writes (a submission's and an outcome's,
// by the executor's and finalisation's own code) are timed apart as well.
// Aim: linear, the larger run ≤ 10x.
//
//   node bench/web/workflow_bench.mjs [--runs 5] [--steps 3000] [--reference 300] [--saves]
//
// With --saves each accepted task's link also goes through the workspace
// store and its save, as the projects controller records it (the shell's
// part is the serialisation of the document it is handed); the time of the
// store's change, its document and that serialisation is printed apart (the
// save queue's copy of each document stays in the runner's part).
//
// Needs web/node_modules (esbuild bundles the runner from web/src).
import { createRequire } from 'node:module';
import path from 'node:path';
import { PerformanceObserver } from 'node:perf_hooks';
import v8 from 'node:v8';
import vm from 'node:vm';
import { median, option, root } from './options.mjs';

const runs = Number(option('--runs', '5'));
const steps = Number(option('--steps', '3000'));
const reference = Number(option('--reference', '300'));
const saves = process.argv.includes('--saves');

const esbuild = createRequire(path.join(root, 'web', 'package.json'))('esbuild');
const entry = `
import { freshRunRecord, planWorkflowRun } from './src/canvas/workflow/planning';
import { ProjectRunner } from './src/app/projects/runner';
import { attachProjectWorkflow, projectWorkflow } from './src/app/projects/workflow';
import { serializeCanvasDocument, emptyCanvasDocument } from './src/canvas/document';
import { updateNodeOf } from './src/canvas/runs/attempts';
import { applySubmissionToImageNode } from './src/canvas/runs/applyTasks';
import { placeOutcomeOn } from './src/canvas/runs/taskApplication';
import { findTaskLink, nodeTaskIdsOf, withTaskLink } from './src/lib/taskLinks';
import { WorkspaceStore } from './src/app/workspace/store';
import { deepCopy } from './src/lib/values';
import { memoryPreferences } from './src/lib/services';

// The workspace as the app holds it, read from an empty document; its saves hand the document to the
// shell, which serialises it.
async function workspace(timedSave) {
  const quiet = { now: () => 1000, setTimeout: () => 0, clearTimeout: () => undefined, setInterval: () => 0, clearInterval: () => undefined };
  const store = new WorkspaceStore({
    client: {
      getWorkspace: async () => ({ schemaVersion: 2 }),
      saveWorkspace: async (data) => timedSave(() => JSON.stringify(data)),
      listDeletedLocalProjectIds: async () => [], listPendingLocalProjectDeletionIds: async () => [],
      consumeEagleInboxDetailed: async () => null, acknowledgeEagleInbox: async () => null,
    },
    notify: () => undefined, clock: quiet, prefs: memoryPreferences(), readCanvas: (c) => c,
  });
  await store.read();
  return store;
}

export async function run(count, withSaves, collect) {
  const nodes = Array.from({ length: count }, (_, i) => ({
    id: 'g' + i, type: 'generate', position: { x: (i % 40) * 360, y: Math.floor(i / 40) * 400 }, width: 320, height: 320,
    data: { kind: 'generate', prompt: '提示 ' + i, model: 'img-1', aspect: '1:1', resolution: '2K', count: 1, status: 'idle' },
  }));
  const edges = [];
  for (let i = 0; i < count; i++) if (i % 10 !== 9 && i + 1 < count) edges.push({ id: 'e' + i, source: 'g' + i, target: 'g' + (i + 1), sourceHandle: 'out', targetHandle: 'in', data: { kind: 'reference' } });
  // The project as the app holds it, with the workflow attached to it: the run record kept in its canvas.
  // Its saves resolve at once (their count does not grow with the run: requests meanwhile are merged).
  const project = new ProjectRunner({ id: 'p1', name: '项目', revision: 1, canvas: serializeCanvasDocument({ ...emptyCanvasDocument(), nodes, edges }) }, {
    save: () => Promise.reject(new Error('not saved')), load: () => Promise.reject(new Error('not loaded')),
    snapshots: new Map(), journal: async () => undefined, onError: () => undefined,
  });
  project.persist = () => Promise.resolve();
  // The canvas's own part, written as the project executor and finalisation write it: a submission gives
  // the node its attempt and then its accepted task (each one node replaced) and links the task; its
  // outcome finds the task's link and is placed on the node holding the task (applyTaskOutcomeToCanvas).
  let canvasMs = 0;
  const timed = (write) => {
    const t = performance.now();
    write();
    canvasMs += performance.now() - t;
  };
  const now = new Date(1000).toISOString();
  // The workspace's task links, recorded as the projects controller records them (a new list each) and
  // looked up as finalisation and the workflow's watched tasks look them up.
  let links = [];
  let saveMs = 0;
  const timedSave = (work) => {
    const t = performance.now();
    work();
    saveMs += performance.now() - t;
  };
  const store = withSaves ? await workspace(timedSave) : null;
  // The projects controller's record of a link: into the workspace, on disk before the submission resolves.
  const saveLink = async (taskId, nodeId, attemptId, snapshot) => {
    timedSave(() => store.update((held) => ({ projectTasks: withTaskLink(held.projectTasks, { taskId, projectId: 'p1', nodeId, snapshot: deepCopy(snapshot), attemptId }) })));
    let force;
    timedSave(() => (force = store.forceWorkspaceSave()));
    await force;
  };
  const pending = [];
  let attempt = 0;
  const submit = (id) => {
    attempt += 1;
    const attemptId = 'a' + attempt;
    const taskId = 'task-' + id + '-' + attempt;
    timed(() => {
      updateNodeOf(project, id, (n) => ({ ...n, data: { ...n.data, attemptId } }));
      updateNodeOf(project, id, (n) =>
        applySubmissionToImageNode([n], { nodeId: id, taskId, projectId: 'p1', activeProjectId: 'p1', attemptId, mode: 'accepted', first: true, index: 0, createdAt: now })[0]);
      project.taskLinks.set(taskId, id);
      links = withTaskLink(links, { taskId, nodeId: id, projectId: 'p1', attemptId });
    });
    pending.push(() => timed(() => {
      const link = findTaskLink(links, taskId);
      const outcome = { status: 'succeeded', errorText: '', result: { url: '', localPath: '/o/' + taskId + '.png' } };
      placeOutcomeOn(project, project.taskLinks.get(taskId) ?? link.nodeId, taskId, outcome, now);
    }));
    return taskId;
  };
  const tracked = new Map();
  const retries = new Map();
  attachProjectWorkflow(project, {
    steps: {
      current: {
        submit: async (_runner, id) => {
          const taskId = submit(id);
          if (store) await saveLink(taskId, id, 'a' + attempt, { model: 'img-1', prompt: '提示 ' + id, aspect: '1:1', resolution: '2K', count: 1, mediaType: 'image' });
        },
      },
    },
    // The tracker's and the workspace's maps, one each for the life of the run as the app hands them.
    taskStates: () => tracked,
    downloadRetries: () => retries,
    linkedTaskIds: (runner, nodeId) => nodeTaskIdsOf(links, runner.document.id, nodeId),
    notify: () => undefined,
    // The runner's pause between observations: the next one finds the submissions before it finished.
    clock: {
      now: () => 1000,
      setTimeout: (wake) => {
        void Promise.resolve().then(() => {
          for (const finish of pending.splice(0)) finish();
          wake();
        });
        return 0;
      },
      clearTimeout: () => undefined, setInterval, clearInterval,
    },
  });
  const workflow = projectWorkflow(project);
  collect();
  const start = performance.now();
  const plan = planWorkflowRun(project.nodes, project.edges);
  await workflow.start(freshRunRecord({ plan, nodes: project.nodes, edges: project.edges, groupId: '__all__', name: '全部工作流', now: 1000, runId: 'run-1' }));
  collect({ type: 'minor' });
  const ms = performance.now() - start;
  const record = workflow.store.getSnapshot();
  const done = record.run.steps.filter((s) => s.state === 'succeeded').length;
  if (done !== count) throw new Error('only ' + done + ' of ' + count + ' steps succeeded: ' + JSON.stringify(record.run.steps.find((s) => s.state !== 'succeeded')));
  if (JSON.stringify(project.serialize().workflowSession) !== JSON.stringify(record)) throw new Error('the project does not hold the run record');
  project.dispose();
  store?.dispose();
  return { ms, runner: ms - canvasMs - saveMs, saveMs, from: start, to: start + ms };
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

// Each run pays for the collection of its own garbage and nothing else: its clock starts on a collected
// heap, once its project is built, and takes in a collection of the young generation at its end. A run
// of 300 steps allocates about one young generation, so whether it paid a collection, or left its
// garbage to the next run, would otherwise be chance.
v8.setFlagsFromString('--expose-gc');
const collect = vm.runInNewContext('gc');
const collections = [];
new PerformanceObserver((list) => collections.push(...list.getEntries())).observe({ entryTypes: ['gc'] });
const timed = async (count) => {
  const result = await run(count, saves, collect);
  // The collections are reported a little later, on a timer.
  await new Promise((resolve) => setTimeout(resolve, 20));
  const within = collections.splice(0).filter((e) => e.startTime >= result.from && e.startTime < result.to);
  return { ...result, gcMs: within.reduce((sum, e) => sum + e.duration, 0), gcs: within.length };
};
// Warm-up: the short run needs a few to reach the code the long one runs most of its steps with.
for (let i = 0; i < 3; i++) await timed(reference);
const ratios = [];
const runnerRatios = [];
const saveRatios = [];
const gcShares = [[], []];
for (let i = 0; i < runs; i++) {
  const small = await timed(reference);
  const big = await timed(steps);
  gcShares[0].push(small.gcMs / small.ms);
  gcShares[1].push(big.gcMs / big.ms);
  ratios.push(big.ms / small.ms);
  runnerRatios.push(big.runner / small.runner);
  saveRatios.push(big.saveMs / small.saveMs);
  console.log(
    `run ${i + 1}: ${steps} steps ${big.ms.toFixed(1)} ms / ${reference} steps ${small.ms.toFixed(1)} ms = ${(big.ms / small.ms).toFixed(2)}x; ` +
      `without the canvas's node writes${saves ? ' and the saves (but with the save queue\'s copy of each document)' : ''} ${big.runner.toFixed(1)} / ${small.runner.toFixed(1)} ms = ${(big.runner / small.runner).toFixed(2)}x` +
      (saves ? `; the saves ${big.saveMs.toFixed(1)} / ${small.saveMs.toFixed(1)} ms = ${(big.saveMs / small.saveMs).toFixed(2)}x` : '') +
      `; collections ${big.gcMs.toFixed(1)} ms (${big.gcs}) / ${small.gcMs.toFixed(1)} ms (${small.gcs})`,
  );
}
const percent = (list) => `${(median(list) * 100).toFixed(0)} %`;
console.log(`garbage collection, median share of the run: ${steps} steps ${percent(gcShares[1])}, ${reference} steps ${percent(gcShares[0])}`);
console.log(`${steps} / ${reference} steps: min ${Math.min(...ratios).toFixed(2)}x, median ${median(ratios).toFixed(2)}x`);
console.log(`${steps} / ${reference} steps, the runner's part: min ${Math.min(...runnerRatios).toFixed(2)}x, median ${median(runnerRatios).toFixed(2)}x`);
if (saves) console.log(`${steps} / ${reference} steps, the workspace saves: min ${Math.min(...saveRatios).toFixed(2)}x, median ${median(saveRatios).toFixed(2)}x`);
