// Takes the Simplified Chinese faces of Noto Sans CJK (SIL Open Font Licence
// 1.1) out of Debian's font collections and cuts each into slices for the
// style sheet to embed, each slice a face with its `unicode-range`: first
// the interface's own texts (every character of web/src and index.html), then
// the rest of the face in runs of code points. A start fetches the slices its
// text needs, a character met later its own slice. Run before every build;
// unchanged inputs leave the files as they are.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const webDir = path.join(here, '..');
const outDir = path.join(webDir, 'src', 'styles', 'fonts');
// The whole faces and the subsetter: inputs of the slices, never in the style sheet.
const fullDir = path.join(outDir, 'full');
const toolSource = path.join(here, 'font-subset.c');
const tool = path.join(outDir, 'tool', 'font-subset');
// Code points of the face per slice after the interface's own.
const SLICE_SIZE = 2000;
// Beside the interface's texts, the punctuation any Chinese text uses.
const ALWAYS = [[0x20, 0x7e], [0xa0, 0xff], [0x2010, 0x2027], [0x3000, 0x303f], [0xff01, 0xff5e]];
const SOURCE_DIRS = ['/usr/share/fonts/opentype/noto'];
const FAMILY = 'Noto Sans CJK SC';
// One face per weight of the design (fonts.css): Noto Sans CJK has no face
// between Medium and Bold, so the five weights take five neighbouring faces.
const FACES = [
  { collection: 'NotoSansCJK-DemiLight.ttc', out: 'NotoSansCJKsc-DemiLight.otf', weight: 400, pkg: 'fonts-noto-cjk-extra' },
  { collection: 'NotoSansCJK-Regular.ttc', out: 'NotoSansCJKsc-Regular.otf', weight: 500, pkg: 'fonts-noto-cjk' },
  { collection: 'NotoSansCJK-Medium.ttc', out: 'NotoSansCJKsc-Medium.otf', weight: 600, pkg: 'fonts-noto-cjk-extra' },
  { collection: 'NotoSansCJK-Bold.ttc', out: 'NotoSansCJKsc-Bold.otf', weight: 700, pkg: 'fonts-noto-cjk' },
  { collection: 'NotoSansCJK-Black.ttc', out: 'NotoSansCJKsc-Black.otf', weight: 800, pkg: 'fonts-noto-cjk-extra' },
];

function tablesOf(buf, dirOffset) {
  const numTables = buf.readUInt16BE(dirOffset + 4);
  const tables = [];
  for (let i = 0; i < numTables; i++) {
    const rec = dirOffset + 12 + i * 16;
    tables.push({
      tag: buf.toString('latin1', rec, rec + 4),
      checksum: buf.readUInt32BE(rec + 4),
      offset: buf.readUInt32BE(rec + 8),
      length: buf.readUInt32BE(rec + 12),
    });
  }
  return { sfntVersion: buf.readUInt32BE(dirOffset), tables };
}

// The typographic family (name 16) when the face has one: faces beyond
// Regular and Bold carry their weight in the legacy family name (name 1).
function familyName(buf, tables) {
  const name = tables.find((t) => t.tag === 'name');
  if (!name) return '';
  const base = name.offset;
  const count = buf.readUInt16BE(base + 2);
  const strings = base + buf.readUInt16BE(base + 4);
  const found = new Map();
  for (let i = 0; i < count; i++) {
    const rec = base + 6 + i * 12;
    const platform = buf.readUInt16BE(rec);
    const language = buf.readUInt16BE(rec + 4);
    const nameId = buf.readUInt16BE(rec + 6);
    if (platform === 3 && language === 0x0409 && (nameId === 1 || nameId === 16)) {
      const length = buf.readUInt16BE(rec + 8);
      const offset = buf.readUInt16BE(rec + 10);
      const bytes = buf.subarray(strings + offset, strings + offset + length);
      found.set(nameId, Buffer.from(bytes).swap16().toString('utf16le'));
    }
  }
  return found.get(16) ?? found.get(1) ?? '';
}

function checksum(data) {
  let sum = 0;
  const padded = data.length % 4 ? Buffer.concat([data, Buffer.alloc(4 - (data.length % 4))]) : data;
  for (let i = 0; i < padded.length; i += 4) sum = (sum + padded.readUInt32BE(i)) >>> 0;
  return sum;
}

function buildFont(buf, { sfntVersion, tables }) {
  const sorted = [...tables].sort((a, b) => (a.tag < b.tag ? -1 : a.tag > b.tag ? 1 : 0));
  const n = sorted.length;
  let pow = 1;
  let log = 0;
  while (pow * 2 <= n) {
    pow *= 2;
    log += 1;
  }
  const header = Buffer.alloc(12 + 16 * n);
  header.writeUInt32BE(sfntVersion, 0);
  header.writeUInt16BE(n, 4);
  header.writeUInt16BE(pow * 16, 6);
  header.writeUInt16BE(log, 8);
  header.writeUInt16BE(n * 16 - pow * 16, 10);
  const bodies = [];
  let offset = header.length;
  let headAt = -1;
  sorted.forEach((t, i) => {
    const data = Buffer.from(buf.subarray(t.offset, t.offset + t.length));
    if (t.tag === 'head') {
      data.writeUInt32BE(0, 8);
      headAt = offset;
    }
    const rec = 12 + i * 16;
    header.write(t.tag, rec, 'latin1');
    header.writeUInt32BE(checksum(data), rec + 4);
    header.writeUInt32BE(offset, rec + 8);
    header.writeUInt32BE(t.length, rec + 12);
    const pad = (4 - (t.length % 4)) % 4;
    bodies.push(data, Buffer.alloc(pad));
    offset += t.length + pad;
  });
  const font = Buffer.concat([header, ...bodies]);
  if (headAt >= 0) font.writeUInt32BE((0xb1b0afba - checksum(font)) >>> 0, headAt + 8);
  return font;
}

function extract(file, family) {
  const buf = fs.readFileSync(file);
  if (buf.toString('latin1', 0, 4) !== 'ttcf') {
    const single = tablesOf(buf, 0);
    if (familyName(buf, single.tables) === family) return buildFont(buf, single);
    throw new Error(`${file}: not the family ${family}`);
  }
  const count = buf.readUInt32BE(8);
  for (let i = 0; i < count; i++) {
    const dir = tablesOf(buf, buf.readUInt32BE(12 + i * 4));
    if (familyName(buf, dir.tables) === family) return buildFont(buf, dir);
  }
  throw new Error(`${file}: no face of the family ${family}`);
}

/** Every character of the interface's sources (not of its tests), as sorted code points. */
function interfaceCodePoints() {
  const points = new Set();
  for (const [first, last] of ALWAYS) for (let cp = first; cp <= last; cp++) points.add(cp);
  const read = (file) => {
    for (const ch of fs.readFileSync(file, 'utf8')) {
      const cp = ch.codePointAt(0);
      if (cp > 0x7e) points.add(cp);
    }
  };
  const walk = (dir) => {
    for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
      const full = path.join(dir, entry.name);
      if (entry.isDirectory()) {
        if (full !== outDir) walk(full);
      } else if (/\.(tsx?|css)$/.test(entry.name) && !/\.test\.|\.bench\./.test(entry.name)) read(full);
    }
  };
  walk(path.join(webDir, 'src'));
  read(path.join(webDir, 'index.html'));
  return [...points].sort((a, b) => a - b);
}

/** Sorted code points as runs: [[first, last], ...]. */
function runsOf(points) {
  const runs = [];
  for (const cp of points) {
    const last = runs[runs.length - 1];
    if (last && cp === last[1] + 1) last[1] = cp;
    else runs.push([cp, cp]);
  }
  return runs;
}

const hex = (n) => n.toString(16).toUpperCase();
const planList = (runs) => runs.map(([a, b]) => (a === b ? hex(a) : `${hex(a)}-${hex(b)}`)).join(',');
const cssRange = (runs) => runs.map(([a, b]) => (a === b ? `U+${hex(a)}` : `U+${hex(a)}-${hex(b)}`)).join(', ');

/** The subsetter, built from its source with Debian's HarfBuzz when missing or older. */
function buildTool() {
  if (fs.existsSync(tool) && fs.statSync(tool).mtimeMs >= fs.statSync(toolSource).mtimeMs) return;
  fs.mkdirSync(path.dirname(tool), { recursive: true });
  let flags;
  try {
    flags = execFileSync('pkg-config', ['--cflags', '--libs', 'harfbuzz-subset'], { encoding: 'utf8' }).trim().split(/\s+/);
  } catch {
    console.error('extract-fonts: HarfBuzz\'s subsetter is missing; install the Debian package libharfbuzz-dev');
    process.exit(1);
  }
  execFileSync('cc', ['-O2', '-o', `${tool}.tmp`, toolSource, ...flags], { stdio: 'inherit' });
  fs.renameSync(`${tool}.tmp`, tool);
}

/** One face's slices, written unless the stamp says they are those of the same inputs. */
function sliceFace(face, full, ui, stamps) {
  const base = face.out.replace(/\.otf$/, '');
  const covered = execFileSync(tool, [full], { encoding: 'utf8', maxBuffer: 64 << 20 })
    .split('\n')
    .filter(Boolean)
    .map((h) => parseInt(h, 16));
  const mapped = new Set(covered);
  const slices = [{ file: `${base}-ui.otf`, runs: runsOf(ui.filter((cp) => mapped.has(cp))) }];
  for (let i = 0; i < covered.length; i += SLICE_SIZE) {
    const part = covered.slice(i, i + SLICE_SIZE);
    slices.push({ file: `${base}-${slices.length}.otf`, runs: runsOf(part), span: [part[0], part[part.length - 1]] });
  }
  const stat = fs.statSync(full);
  const stamp = crypto
    .createHash('sha256')
    .update(JSON.stringify({ size: stat.size, mtime: stat.mtimeMs, tool: fs.readFileSync(toolSource, 'utf8'), slices: slices.map((s) => [s.file, s.runs]) }))
    .digest('hex');
  const fresh = stamps[face.out] === stamp && slices.every((s) => fs.existsSync(path.join(outDir, s.file)));
  if (!fresh) {
    const plan = path.join(outDir, `${base}.plan`);
    fs.writeFileSync(plan, slices.map((s) => `${path.join(outDir, s.file)} ${planList(s.runs)}\n`).join(''));
    execFileSync(tool, [full, plan], { stdio: 'inherit' });
    fs.rmSync(plan);
    stamps[face.out] = stamp;
    console.log(`extract-fonts: ${face.out} in ${slices.length} slices`);
  }
  return slices;
}

fs.mkdirSync(fullDir, { recursive: true });
buildTool();
const ui = interfaceCodePoints();
const stampFile = path.join(outDir, 'slices.json');
const stamps = fs.existsSync(stampFile) ? JSON.parse(fs.readFileSync(stampFile, 'utf8')) : {};
const rules = [];
for (const face of FACES) {
  const target = path.join(fullDir, face.out);
  const source = SOURCE_DIRS.map((dir) => path.join(dir, face.collection)).find((p) => fs.existsSync(p));
  if (!source) {
    console.error(`extract-fonts: ${face.collection} is missing; install the Debian package ${face.pkg}`);
    process.exit(1);
  }
  if (!fs.existsSync(target) || fs.statSync(target).mtimeMs < fs.statSync(source).mtimeMs) {
    const font = extract(source, FAMILY);
    fs.writeFileSync(`${target}.tmp`, font);
    fs.renameSync(`${target}.tmp`, target);
    console.log(`extract-fonts: ${face.out} (${font.length} bytes) from ${source}`);
  }
  const [uiSlice, ...rest] = sliceFace(face, target, ui, stamps);
  // The interface's slice comes last: where ranges overlap the last face declared is used, so its texts never fetch a run.
  for (const slice of [...rest, uiSlice]) {
    rules.push(
      `@font-face {\n  font-family: 'Lumidra Sans';\n  src: url('./${slice.file}') format('opentype');\n  font-weight: ${face.weight};\n  font-style: normal;\n  font-display: swap;\n` +
        `  unicode-range: ${slice.span ? `U+${hex(slice.span[0])}-${hex(slice.span[1])}` : cssRange(slice.runs)};\n}\n`,
    );
  }
}
fs.writeFileSync(stampFile, JSON.stringify(stamps, null, 2));
const css = `/* Written by scripts/extract-fonts.mjs. */\n${rules.join('')}`;
const cssFile = path.join(outDir, 'faces.css');
if (!fs.existsSync(cssFile) || fs.readFileSync(cssFile, 'utf8') !== css) fs.writeFileSync(cssFile, css);
// Faces of an earlier layout left beside the slices would only take space.
for (const name of fs.readdirSync(outDir)) {
  if (name.endsWith('.otf') && !rules.some((r) => r.includes(`'./${name}'`))) fs.rmSync(path.join(outDir, name));
}
