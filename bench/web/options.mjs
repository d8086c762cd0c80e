// What the browser benchmarks share: their command line, the build they
// measure and the median of their runs.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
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

/** A yardstick page under bench/web/NAME built into a temporary folder, with the interface's own React and React Flow. */
export async function buildBenchPage(name) {
  const modules = path.join(root, 'web', 'node_modules');
  const { build } = await import(pathToFileURL(createRequire(path.join(root, 'web', 'package.json')).resolve('vite')).href);
  const outDir = fs.mkdtempSync(path.join(os.tmpdir(), `lumidra-bench-${name}-`));
  await build({
    configFile: false,
    root: path.join(root, 'bench', 'web', name),
    base: '/',
    logLevel: 'error',
    esbuild: { jsx: 'automatic' },
    resolve: { alias: [{ find: /^(react|react-dom|@xyflow\/react)(\/.*)?$/, replacement: `${modules}/$1$2` }] },
    build: { outDir, emptyOutDir: true, target: 'es2022', reportCompressedSize: false },
  });
  return outDir;
}
