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

export const workspaceFile = (home) => path.join(home, '.lumidra', 'workspace.json');

export function seedWorkspace(home, document) {
  fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
  fs.writeFileSync(workspaceFile(home), JSON.stringify({ schemaVersion: 2, ...document }));
}

export const readWorkspace = (home) => JSON.parse(fs.readFileSync(workspaceFile(home), 'utf8'));
