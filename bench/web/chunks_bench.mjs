// The main script's size against what it would be with the 3D code in it:
// the lazily loaded 3D chunks (and three.js, which only they import) are
// what the first start does not download, parse or compile.
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';
import { fileURLToPath } from 'node:url';

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', '..', 'web', 'dist');
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
const entry = html.match(/<script[^>]+src="\/assets\/([^"]+\.js)"/)?.[1];
if (!entry) throw new Error('no entry script in web/dist/index.html (npm run build)');
const scripts = fs.readdirSync(path.join(dist, 'assets')).filter((f) => f.endsWith('.js'));
const threeD = scripts.filter((f) => /^(model3d-|three\.module)/.test(f));
if (threeD.length === 0) throw new Error('no 3D chunks in web/dist/assets');

const size = (f) => {
  const bytes = fs.readFileSync(path.join(dist, 'assets', f));
  return { raw: bytes.length, gzip: zlib.gzipSync(bytes, { level: 9 }).length };
};
const main = size(entry);
const lazy = threeD.map(size).reduce((a, b) => ({ raw: a.raw + b.raw, gzip: a.gzip + b.gzip }), { raw: 0, gzip: 0 });
const kb = (n) => `${(n / 1024).toFixed(1)} kB`;
console.log(`main chunk ${entry}: ${kb(main.raw)} (gzip ${kb(main.gzip)})`);
console.log(`3D chunks (${threeD.join(', ')}): ${kb(lazy.raw)} (gzip ${kb(lazy.gzip)})`);
console.log(`main chunk with the 3D code / without: ${((main.raw + lazy.raw) / main.raw).toFixed(2)}x (gzip ${((main.gzip + lazy.gzip) / main.gzip).toFixed(2)}x)`);
