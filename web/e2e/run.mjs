// Browser tests of the built interface. Exit 0 when all ran and passed,
// 1 on a failure, 77 (skipped) when nothing could run, with the reason.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { controlsSuite } from './controls.mjs';
import { CHROMIUM, closeBrowser, Runner } from './harness.mjs';
import { scriptedSuite } from './scripted.mjs';
import { testHostSuite } from './testhost.mjs';
import { standardsSuite } from './standards.mjs';
import { settingsSuite } from './settings.mjs';
import { historySuite } from './history.mjs';
import { mainRoadSuite } from './mainroad.mjs';
import { learningSuite } from './learning.mjs';
import { model3dSuite } from './model3d.mjs';
import { projectsSuite } from './projects.mjs';
import { pagesSuite } from './pages.mjs';
import { canvasSuite } from './canvas.mjs';
import { assistantSuite } from './assistant.mjs';
import { skillsSuite } from './skills.mjs';
import { workflowSuite } from './workflow.mjs';
import { canvasRunsSuite } from './canvasruns.mjs';
import { skillRunSuite } from './skillrun.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const distDir = path.join(here, '..', 'dist');
const argv = process.argv.slice(2);
const buildDir = argv.includes('--build-dir') ? argv[argv.indexOf('--build-dir') + 1] : path.join(here, '..', '..', 'build', 'release');

if (!fs.existsSync(CHROMIUM)) {
  console.log(`skipped: ${CHROMIUM} is not installed (Debian package chromium)`);
  process.exit(77);
}
if (!fs.existsSync(path.join(distDir, 'index.html'))) {
  console.log('skipped: web/dist is not built (npm run build)');
  process.exit(77);
}

// Each suite also runs alone (`--suite NAME[,NAME…]`), so CTest can give
// every suite its own time limit and run them side by side.
const suites = {
  scripted: (runner) => scriptedSuite(runner, distDir),
  controls: (runner) => controlsSuite(runner),
  testhost: (runner) => testHostSuite(runner, buildDir),
  standards: (runner) => standardsSuite(runner, buildDir),
  settings: (runner) => settingsSuite(runner, buildDir),
  history: (runner) => historySuite(runner, buildDir),
  mainroad: (runner) => mainRoadSuite(runner, buildDir),
  learning: (runner) => learningSuite(runner, buildDir),
  model3d: (runner) => model3dSuite(runner, buildDir),
  projects: (runner) => projectsSuite(runner, buildDir),
  pages: (runner) => pagesSuite(runner, buildDir),
  canvas: (runner) => canvasSuite(runner, buildDir),
  assistant: (runner) => assistantSuite(runner, buildDir),
  skills: (runner) => skillsSuite(runner, buildDir),
  workflow: (runner) => workflowSuite(runner, buildDir),
  canvasruns: (runner) => canvasRunsSuite(runner, buildDir),
  skillrun: (runner) => skillRunSuite(runner, buildDir),
};
const chosen = argv.includes('--suite') ? argv[argv.indexOf('--suite') + 1].split(',') : Object.keys(suites);
for (const name of chosen) {
  if (!suites[name]) {
    console.log(`unknown suite ${name}; known: ${Object.keys(suites).join(', ')}`);
    process.exit(2);
  }
}

const runner = new Runner();
for (const name of chosen) await suites[name](runner);
await closeBrowser();
console.log(`artifacts in ${runner.artifacts}`);
console.log(`${runner.passed} passed, ${runner.failed} failed, ${runner.skipped} skipped`);
process.exit(runner.failed > 0 ? 1 : 0);
