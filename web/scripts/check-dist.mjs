// Checks that dist/ is what the shell can embed: one style sheet, hashed
// asset names, no inline script, embedded fonts and only local references.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const dist = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const problems = [];
const assets = fs.readdirSync(path.join(dist, 'assets'));
const top = fs.readdirSync(dist).filter((name) => name !== 'assets');

if (top.join() !== 'index.html') problems.push(`unexpected files beside index.html: ${top.join(', ')}`);
const css = assets.filter((name) => name.endsWith('.css'));
if (css.length !== 1) problems.push(`expected one style sheet, found ${css.length}`);
for (const name of assets) {
  if (!/^[A-Za-z0-9_.-]+-[A-Za-z0-9_-]{8}\.[a-z0-9]+$/.test(name)) problems.push(`asset without a content hash: ${name}`);
}
const html = fs.readFileSync(path.join(dist, 'index.html'), 'utf8');
for (const match of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)) {
  if (!/\bsrc=/.test(match[1]) || match[2].trim() !== '') problems.push('inline script in index.html');
  if (!/type="module"/.test(match[1])) problems.push('script that is not a module');
}
if ((html.match(/<style\b/g) ?? []).length !== 1) problems.push('index.html must carry exactly one inline style');
if (!/<style nonce="__LUMIDRA_STYLE_NONCE__">/.test(html)) problems.push('the inline style has no nonce placeholder');
if (/\son[a-z]+=/i.test(html)) problems.push('inline event handler in index.html');
const referenced = [...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]);
for (const ref of referenced) {
  if (!ref.startsWith('/assets/') || !assets.includes(ref.slice('/assets/'.length))) problems.push(`index.html refers to ${ref}`);
}
if (css.length === 1) {
  const sheet = fs.readFileSync(path.join(dist, 'assets', css[0]), 'utf8');
  const urls = [...sheet.matchAll(/url\(([^)]+)\)/g)].map((m) => m[1].replace(/["']/g, ''));
  const fonts = urls.filter((u) => /\.(otf|ttf|woff2?)$/.test(u));
  if (fonts.length === 0) problems.push('the style sheet embeds no font');
  for (const url of urls) {
    if (/^(https?:)?\/\//.test(url) || url.startsWith('data:font')) problems.push(`style sheet loads ${url}`);
    else if (!assets.includes(path.basename(url))) problems.push(`style sheet refers to a missing ${url}`);
  }
}
// three.js loads with the 3D chunks only, React Flow with the canvas chunk and each page with its own:
// the entry script must start without them.
const entry = referenced.find((ref) => /\/index-[^/]+\.js$/.test(ref));
const entryCode = entry ? fs.readFileSync(path.join(dist, entry), 'utf8') : '';
if (/\bTHREE\./.test(entryCode)) problems.push(`${entry} carries three.js: load the 3D code by dynamic import`);
if (/react-flow__pane/.test(entryCode)) problems.push(`${entry} carries React Flow: load the canvas by dynamic import`);
// The projects with their canvas runs arrive after the first frame, with the root's part that uses them.
if (entryCode.includes('项目运行已结束')) problems.push(`${entry} carries the canvas runs: build them in the services that follow the first frame`);
for (const page of ['CreatePage', 'ProjectsPage', 'HistoryPage', 'StandardsRoute', 'SkillsRoute', 'SettingsPage', 'ProjectCanvasView', 'AssistantPanel', 'restServices', 'RestRoot']) {
  if (!assets.some((name) => name.startsWith(`${page}-`) && name.endsWith('.js'))) problems.push(`no chunk of its own for ${page}: load it by dynamic import`);
}
for (const name of assets.filter((n) => n.endsWith('.js'))) {
  const code = fs.readFileSync(path.join(dist, 'assets', name), 'utf8');
  if (/\beval\(|new Function\(/.test(code)) problems.push(`${name} evaluates code from text`);
}

if (problems.length > 0) {
  for (const p of problems) console.error(`check-dist: ${p}`);
  process.exit(1);
}
console.log(`check-dist: ${assets.length} assets, style sheet ${css[0]}, fonts embedded`);
