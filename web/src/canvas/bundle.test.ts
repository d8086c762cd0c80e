// @vitest-environment node
// The canvas modules and the camera checks are part of the main script; three.js
// belongs to the separately loaded 3D scripts only.
import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';

const root = path.resolve(__dirname, '..');

// Static imports only: a dynamic import() is its own chunk, which is how the
// 3D scripts stay out of the main one.
function importsOf(file: string): string[] {
  const source = fs.readFileSync(file, 'utf8');
  return [...source.matchAll(/(?:^|\n)\s*(?:import|export)[^'"\n]*?from\s*['"]([^'"]+)['"]/g)].map((m) => m[1]!);
}

/** Every module the entry reaches through relative static imports, with the bare imports met on the way. */
function reach(entry: string): { files: Set<string>; bare: Set<string> } {
  const files = new Set<string>();
  const bare = new Set<string>();
  const visit = (file: string) => {
    if (files.has(file)) return;
    files.add(file);
    for (const spec of importsOf(file)) {
      if (!spec.startsWith('.')) {
        bare.add(spec);
        continue;
      }
      const base = path.resolve(path.dirname(file), spec);
      const found = ['.ts', '.tsx', '/index.ts'].map((ext) => base + ext).find((f) => fs.existsSync(f));
      if (found) visit(found);
    }
  };
  visit(entry);
  return { files, bare };
}

describe('the main bundle stays free of three.js', () => {
  it.each(['canvas/document.ts', 'canvas/editHistory.ts', 'model3d/camera.ts', 'app/AppRoot.tsx'])('%s reaches no three.js module', (entry) => {
    const { bare } = reach(path.join(root, entry));
    expect([...bare].filter((spec) => spec === 'three' || spec.startsWith('three/'))).toEqual([]);
  });
});
