// Takes the Simplified Chinese faces of Noto Sans CJK (SIL Open Font Licence
// 1.1) out of Debian's font collections and writes them as standalone
// OpenType files for the style sheet to embed. Run before every build.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const outDir = path.join(here, '..', 'src', 'styles', 'fonts');
const SOURCE_DIRS = ['/usr/share/fonts/opentype/noto'];
const FAMILY = 'Noto Sans CJK SC';
// One face per weight of the design (fonts.css): Noto Sans CJK has no face
// between Medium and Bold, so the five weights take five neighbouring faces.
const FACES = [
  { collection: 'NotoSansCJK-DemiLight.ttc', out: 'NotoSansCJKsc-DemiLight.otf', pkg: 'fonts-noto-cjk-extra' },
  { collection: 'NotoSansCJK-Regular.ttc', out: 'NotoSansCJKsc-Regular.otf', pkg: 'fonts-noto-cjk' },
  { collection: 'NotoSansCJK-Medium.ttc', out: 'NotoSansCJKsc-Medium.otf', pkg: 'fonts-noto-cjk-extra' },
  { collection: 'NotoSansCJK-Bold.ttc', out: 'NotoSansCJKsc-Bold.otf', pkg: 'fonts-noto-cjk' },
  { collection: 'NotoSansCJK-Black.ttc', out: 'NotoSansCJKsc-Black.otf', pkg: 'fonts-noto-cjk-extra' },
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

fs.mkdirSync(outDir, { recursive: true });

for (const face of FACES) {
  const target = path.join(outDir, face.out);
  const source = SOURCE_DIRS.map((dir) => path.join(dir, face.collection)).find((p) => fs.existsSync(p));
  if (!source) {
    console.error(`extract-fonts: ${face.collection} is missing; install the Debian package ${face.pkg}`);
    process.exit(1);
  }
  if (fs.existsSync(target) && fs.statSync(target).mtimeMs >= fs.statSync(source).mtimeMs) continue;
  const font = extract(source, FAMILY);
  fs.writeFileSync(`${target}.tmp`, font);
  fs.renameSync(`${target}.tmp`, target);
  console.log(`extract-fonts: ${face.out} (${font.length} bytes) from ${source}`);
}
