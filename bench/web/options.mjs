// What the browser benchmarks share: their command line, the build they
// measure and the median of their runs.
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { findExecutable } from '../../web/e2e/harness.mjs';

/** The project's root, for the built interface under web/dist. */
export const root = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

const argv = process.argv.slice(2);
export const option = (name, fallback) => (argv.includes(name) ? argv[argv.indexOf(name) + 1] : fallback);
export const buildDir = option('--build-dir', path.join(root, 'build', 'release'));
export const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];

/** The build's test host; without one the benchmark ends as skipped (77). */
export function testHostBinary() {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    console.log(`lumidra-testhost is not built under ${buildDir}`);
    process.exit(77);
  }
  return binary;
}
