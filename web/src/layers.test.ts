// The interface's module graph stays a set of layers: app/ composes the
// features, the features and shared code below it never reach back up, and no
// module imports itself through others (type-only imports count: a circle of
// types is still a circle a reader has to untangle).
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

const root = path.resolve(__dirname);

// Folders under src/ that must not import from app/.
const belowApp = /^(canvas|skills|assistant|model3d[^/]*|components|generation|api|lib|platform)\//;

function sourceFiles(dir: string, out: string[] = []): string[] {
  for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
    const full = path.join(dir, entry.name);
    if (entry.isDirectory()) sourceFiles(full, out);
    else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts')) out.push(full);
  }
  return out;
}

function resolveImport(from: string, specifier: string): string | null {
  if (!specifier.startsWith('.')) return null;
  const base = path.resolve(path.dirname(from), specifier);
  for (const candidate of [base, `${base}.ts`, `${base}.tsx`, path.join(base, 'index.ts'), path.join(base, 'index.tsx')]) {
    if (/\.tsx?$/.test(candidate) && fs.existsSync(candidate) && fs.statSync(candidate).isFile()) return candidate;
  }
  return null;
}

function moduleGraph(): Map<string, string[]> {
  const graph = new Map<string, string[]>();
  const files = sourceFiles(root).filter((f) => !path.relative(root, f).startsWith(`testing${path.sep}`));
  for (const file of files) {
    // Static, type-only, re-exported and dynamic imports alike.
    const info = ts.preProcessFile(fs.readFileSync(file, 'utf8'), true, true);
    const targets = info.importedFiles
      .map((ref) => resolveImport(file, ref.fileName))
      .filter((t): t is string => t !== null);
    graph.set(path.relative(root, file).split(path.sep).join('/'), [...new Set(targets.map((t) => path.relative(root, t).split(path.sep).join('/')))]);
  }
  return graph;
}

// Tarjan's strongly connected components: every component of more than one
// module (or a module importing itself) is a circle.
function circles(graph: Map<string, string[]>): string[][] {
  let index = 0;
  const indices = new Map<string, number>();
  const low = new Map<string, number>();
  const stack: string[] = [];
  const onStack = new Set<string>();
  const found: string[][] = [];
  const visit = (v: string) => {
    indices.set(v, index);
    low.set(v, index);
    index += 1;
    stack.push(v);
    onStack.add(v);
    for (const w of graph.get(v) ?? []) {
      if (!indices.has(w)) {
        visit(w);
        low.set(v, Math.min(low.get(v)!, low.get(w)!));
      } else if (onStack.has(w)) {
        low.set(v, Math.min(low.get(v)!, indices.get(w)!));
      }
    }
    if (low.get(v) === indices.get(v)) {
      const component: string[] = [];
      let w: string;
      do {
        w = stack.pop()!;
        onStack.delete(w);
        component.push(w);
      } while (w !== v);
      if (component.length > 1 || (graph.get(v) ?? []).includes(v)) found.push(component.sort());
    }
  };
  for (const v of graph.keys()) if (!indices.has(v)) visit(v);
  return found;
}

describe('the interface module graph', () => {
  const graph = moduleGraph();

  it('has no import circle', () => {
    expect(graph.size).toBeGreaterThan(100);
    expect(circles(graph)).toEqual([]);
  });

  it('never imports app/ from the layers below it', () => {
    const upward: string[] = [];
    for (const [file, targets] of graph) {
      if (!belowApp.test(file)) continue;
      for (const target of targets) if (target.startsWith('app/')) upward.push(`${file} -> ${target}`);
    }
    expect(upward).toEqual([]);
  });
});
