// Seeded homes for the page tests: a workspace document and history records the shell reads.
import fs from 'node:fs';
import path from 'node:path';

const hex = (n) => n.toString(16).padStart(2, '0');

/** The n-th record (0..255), created `ageMs` ago. */
export function historyRecord(n, ageMs, extra = {}) {
  return {
    id: `${hex(n)}111111-1111-4111-8111-111111111111`,
    createdAt: new Date(Date.now() - ageMs).toISOString(),
    prompt: `提示词 ${n + 1}`,
    aspect: '1:1',
    status: 'done',
    standardName: '未指定',
    standardVersion: 1,
    sourceTaskId: `${hex(n)}aaaaaa-aaaa-4aaa-8aaa-aaaaaaaaaaaa`,
    mediaType: 'image',
    results: [],
    ...extra,
  };
}

/** One active standard with a single version, as the standards and create pages read it. */
export const SEEDED_STANDARD = {
  id: '5b1f2c1e-8d2a-4a3e-9d8e-000000000001',
  name: '电商主图',
  version: 1,
  status: 'active',
  updatedAt: '2026-12-01T00:00:00.000Z',
  rules: ['主体清晰完整'],
  versions: [{ version: 1, createdAt: '2026-12-01T00:00:00.000Z', rules: ['主体清晰完整'], source: '人工编辑' }],
  tags: [],
  images: [],
};

export const workspaceFile = (home) => path.join(home, '.lumidra', 'workspace.json');

export function seedWorkspace(home, document) {
  fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
  fs.writeFileSync(workspaceFile(home), JSON.stringify({ schemaVersion: 2, ...document }));
}

export const readWorkspace = (home) => JSON.parse(fs.readFileSync(workspaceFile(home), 'utf8'));

/**
 * A home for canvas runs: an output folder holding one picture ("ref.png"),
 * the gateway credential, a workspace with the standard "std-e2e" and the
 * configuration naming the output folder. Returns the output folder.
 */
export function seedCanvasHome(home, pngBase64) {
  const out = path.join(home, 'out');
  fs.mkdirSync(out, { recursive: true });
  fs.writeFileSync(path.join(out, 'ref.png'), Buffer.from(pngBase64, 'base64'));
  fs.writeFileSync(path.join(home, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
  seedWorkspace(home, { standards: [{ id: 'std-e2e', name: '测试规范', version: 1, status: 'active', rules: ['白底'], images: [], versions: [], tags: [] }] });
  fs.writeFileSync(path.join(home, '.lumidra', 'config.json'), JSON.stringify({ output_dir: out }));
  return out;
}

/** A catalogue of one image model, "img-a" (2K, 10 credits), that takes up to four reference pictures. */
export const IMAGE_CATALOG = {
  maintenance: { enabled: false, message: '' },
  flags: { brainPrompt: true, visionDescribe: true, imageGenerate: true, multimodalPromptAuthor: false },
  models: [
    {
      id: 'img-a', name: '图像 A', shortName: '图像 A', mediaType: 'image', status: 'enabled', aspects: ['1:1'], imageSizes: ['2K'],
      prices: [{ quality: '2k', credits: 10 }], capabilities: { supportsImageReferences: true, maxImageReferences: 4 },
    },
  ],
};
