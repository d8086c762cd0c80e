// @vitest-environment node
import { createHash } from 'node:crypto';
import { describe, expect, it, vi } from 'vitest';
import { systemClock } from '../lib/services';
import { createFakeHost } from '../testing/fakeHost';
import { CLIENT_COMMANDS, createCommandClient, DIRECT_COMMANDS } from './commandClient';
import { buildLegacyModelMap, mapLegacyModels, needsModelReselection, requireCurrentModel } from './legacyModels';

const sha256 = async (text: string) => createHash('sha256').update(text, 'utf8').digest('hex');
const legacy = (id: string) => `qz-legacy-${createHash('sha256').update(id, 'utf8').digest('hex')}`;

function setup(handlers: Parameters<typeof createFakeHost>[0] = {}, measure: ((a: string) => Promise<{ width: number; height: number } | undefined>) | null = null) {
  const host = createFakeHost(handlers);
  const api = createCommandClient({
    invoke: host.platform.invoke,
    createChannel: host.platform.createChannel,
    toAssetUrl: host.platform.toAssetUrl,
    toMediaUrl: host.platform.toMediaUrl,
    clock: systemClock,
    sha256,
    measure,
  });
  return { host, api, client: api.client };
}

describe('command table coverage', () => {
  it('names all 98 commands once', () => {
    const all = [...CLIENT_COMMANDS, ...DIRECT_COMMANDS];
    expect(all).toHaveLength(98);
    expect(new Set(all).size).toBe(98);
  });
});

describe('legacy model identifiers', () => {
  it('maps digests of current models back and empties the rest with a flag', async () => {
    const mapping = await buildLegacyModelMap([{ id: 'gpt-image-2' }, { id: 'qz-old' }], sha256);
    const value = {
      gen: { model: legacy('gpt-image-2') },
      history: [{ model: 'qz-legacy-unknown', prompt: 'p' }, { model: 'qz-anything' }, { model: 'seedream-4' }],
      nested: { list: [[{ model: legacy('gpt-image-2'), note: null }]] },
      modelCount: 3,
      other: { model: 42 },
    };
    expect(mapLegacyModels(value, mapping)).toEqual({
      gen: { model: 'gpt-image-2' },
      history: [{ model: '', prompt: 'p', modelReselectionRequired: true }, { model: '', modelReselectionRequired: true }, { model: 'seedream-4' }],
      nested: { list: [[{ model: 'gpt-image-2', note: null }]] },
      modelCount: 3,
      other: { model: 42 },
    });
    expect(value.gen.model).toBe(legacy('gpt-image-2'));
  });

  it('a reply without a legacy id comes back as it is, a changed one shares what did not change', async () => {
    const mapping = await buildLegacyModelMap([{ id: 'gpt-image-2' }], sha256);
    const history = [{ model: 'seedream-4', results: [{ index: 0 }] }];
    const plain = { history, standards: [{ rules: ['a'] }] };
    expect(mapLegacyModels(plain, mapping)).toBe(plain);
    const mixed = { history, gen: { model: legacy('gpt-image-2') } };
    const mapped = mapLegacyModels(mixed, mapping);
    expect(mapped).not.toBe(mixed);
    expect(mapped.history).toBe(history);
    expect(mapped.gen).toEqual({ model: 'gpt-image-2' });
  });

  it('a catalogue model that itself begins with "qz-" gets no legacy form', async () => {
    const mapping = await buildLegacyModelMap([{ id: 'qz-x' }], sha256);
    expect(mapping(legacy('qz-x'))).toBe('');
    expect(mapping('qz-x')).toBe('');
  });

  it('needsModelReselection only with the flag and an empty model', () => {
    expect(needsModelReselection({ model: '', modelReselectionRequired: true })).toBe(true);
    expect(needsModelReselection({ model: 'a', modelReselectionRequired: true })).toBe(false);
    expect(needsModelReselection({ model: '' })).toBe(false);
    expect(needsModelReselection(null)).toBe(false);
  });

  it.each(['', 'qz-legacy-abc', 'qz-', undefined, 7])('requireCurrentModel refuses %s', (model) => {
    expect(() => requireCurrentModel(model)).toThrowError(new Error('请重新选择模型'));
  });

  it('getConfig maps the configuration through the catalogue it carries', async () => {
    const { client } = setup({
      get_app_config: () => ({
        gen: { baseUrl: '', apiKey: '', model: legacy('seedream-4') },
        cloudCatalog: { models: [{ id: 'seedream-4', status: 'enabled' }] },
      }),
    });
    const config = (await client.getConfig()) as { gen: { model: string } };
    expect(config.gen.model).toBe('seedream-4');
  });

  it('a digest that matches no current model reads back empty with the flag', async () => {
    const { client } = setup({
      get_app_config: () => ({ gen: { model: legacy('retired') }, cloudCatalog: { models: [{ id: 'seedream-4' }] } }),
    });
    const config = (await client.getConfig()) as { gen: Record<string, unknown> };
    expect(config.gen).toEqual({ model: '', modelReselectionRequired: true });
  });

  it('documents read before the configuration build the mapper from get_app_config once', async () => {
    const { client, host } = setup({
      get_app_config: () => ({ cloudCatalog: { models: [{ id: 'm1' }] } }),
      get_workspace_data: () => ({ history: [{ model: legacy('m1') }] }),
      get_local_project: () => ({ canvas: { nodes: [{ data: { model: 'qz-gone' } }] } }),
    });
    expect(await client.getWorkspace()).toEqual({ history: [{ model: 'm1' }] });
    expect(await client.getLocalProject('p')).toEqual({ canvas: { nodes: [{ data: { model: '', modelReselectionRequired: true } }] } });
    expect(host.names()).toEqual(['get_workspace_data', 'get_app_config', 'get_local_project']);
  });

  it('a failing configuration read fails the call that needed the mapping', async () => {
    const { client } = setup({ get_app_config: () => Promise.reject('配置写入锁不可用'), get_workspace_data: () => ({}) });
    await expect(client.getWorkspace()).rejects.toBe('配置写入锁不可用');
  });

  it('refreshCatalog rebuilds the mapper and returns the catalogue unmapped', async () => {
    const catalog = { models: [{ id: 'new-model', model: legacy('new-model') }] };
    const { client } = setup({
      get_app_config: () => ({ cloudCatalog: { models: [] } }),
      refresh_catalog: () => catalog,
      get_workspace_data: () => ({ gen: { model: legacy('new-model') } }),
    });
    await client.getConfig();
    expect(await client.refreshCatalog()).toEqual(catalog);
    expect(await client.getWorkspace()).toEqual({ gen: { model: 'new-model' } });
  });
});

describe('guards before sending', () => {
  it.each(['', 'qz-legacy-1'])('submitTask with model "%s" rejects and sends nothing', async (model) => {
    const { client, host } = setup({ submit_task: () => ({ taskId: 't' }) });
    await expect(client.submitTask({ model, prompt: 'p' })).rejects.toThrow('请重新选择模型');
    expect(host.calls).toEqual([]);
  });

  it('video calls guard the model inside the request copy', async () => {
    const { client, host } = setup({ create_video_quote: () => ({}), submit_video_task: () => ({}), upload_video_reference: () => ({}) });
    await expect(client.createVideoQuote({ model: 'qz-1' }, 'k')).rejects.toThrow('请重新选择模型');
    await expect(client.submitVideoTask({ model: '' }, 'k')).rejects.toThrow('请重新选择模型');
    await expect(client.uploadVideoReference('qz-2', '/a.mp4', 'video')).rejects.toThrow('请重新选择模型');
    expect(host.calls).toEqual([]);
    const request = { model: 'seedance', durationSeconds: 5 };
    await client.submitVideoTask(request, 'key-1');
    expect(host.calls[0]).toEqual({ command: 'submit_video_task', args: { request, idempotencyKey: 'key-1' } });
  });

  it('brainWrite with a bad variation or a blank description rejects before anything is queued', async () => {
    const { client, host, api } = setup({ brain_write_prompt: () => ({ prompt: 'p' }) });
    await expect(client.brainWrite('d', '', 500, 1.5)).rejects.toThrow('变化程度须为 0–1。');
    await expect(client.brainWrite('   ', '', 500)).rejects.toThrow('请填写创作需求或添加参考图。');
    await expect(client.brainWrite('d', '', 150)).rejects.toThrow('目标字数须为 100–1000，每 100 字一档。');
    expect(host.calls).toEqual([]);
    expect(api.promptWritingQueue.stats().startsInWindow).toBe(0);
  });

  it('brainWrite sends temperature only when a variation is given, and falls back once', async () => {
    let first = true;
    const { client, host } = setup({
      brain_write_prompt: () => {
        if (first) {
          first = false;
          throw 'PROMPT_SCHEMA_REJECTED';
        }
        return { prompt: 'p', negative: 'n' };
      },
    });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    await expect(client.brainWrite('需求', '规范', 500, 0.3)).resolves.toEqual({ prompt: 'p', negative: 'n' });
    expect(host.calls.map((c) => c.args)).toEqual([
      { description: '需求', styleHint: '规范', targetLength: 500, temperature: 0.3 },
      { description: '需求', styleHint: '规范', targetLength: 500 },
    ]);
    expect(warn).toHaveBeenCalledWith('帮写后台尚不支持变化程度，已按路线默认值兼容重试一次。', expect.objectContaining({ reason: 'legacy-temperature-schema' }));
  });
});

describe('argument objects', () => {
  const everything = Object.fromEntries(CLIENT_COMMANDS.map((name) => [name, () => null]));
  it.each([
    ['readSkillMaterials', (c: ReturnType<typeof setup>['client']) => c.readSkillMaterials([]), 'read_skill_materials', { items: [], maxChars: 16000 }],
    ['connectEagle', (c: ReturnType<typeof setup>['client']) => c.connectEagle('http://localhost:41595'), 'connect_eagle', { baseUrl: 'http://localhost:41595', enableAutoArchive: true }],
    ['importCanvasMediaPaths', (c: ReturnType<typeof setup>['client']) => c.importCanvasMediaPaths(['/a.png']), 'import_canvas_media_paths', { paths: ['/a.png'], source: 'local' }],
    ['listModel3dJobs', (c: ReturnType<typeof setup>['client']) => c.listModel3dJobs(), 'list_model3d_jobs', { offset: 0 }],
    ['getModel3dJob', (c: ReturnType<typeof setup>['client']) => c.getModel3dJob('j'), 'get_model3d_job', { id: 'j', byRequest: false }],
    ['analyzeLearning', (c: ReturnType<typeof setup>['client']) => c.analyzeLearning([], 'b', 'p', []), 'analyze_learning', { imageSources: [], brief: 'b', prompt: 'p', standardRules: [], standardName: '' }],
    ['submitModel3dJob', (c: ReturnType<typeof setup>['client']) => c.submitModel3dJob('r', 'i', []), 'submit_model3d_job', { requestId: 'r', instructions: 'i', referencePaths: [], modelId: '', recipeSchemaVersion: 1 }],
    ['saveModel3dAsset', (c: ReturnType<typeof setup>['client']) => c.saveModel3dAsset('n', 'QUJD'), 'save_model3d_asset', { name: 'n', glbBase64: 'QUJD', recipe: null, preview: null, context: null, camera: null }],
    ['applyStandardImport without optional keys', (c: ReturnType<typeof setup>['client']) => c.applyStandardImport('/s', 'merge', [], undefined, 'h'), 'apply_standard_import', { path: '/s', mode: 'merge', currentStandards: [], expectedHash: 'h' }],
    ['saveEagle', (c: ReturnType<typeof setup>['client']) => c.saveEagle({ baseUrl: 'u', folderId: 'f', autoArchive: false }), 'save_eagle_config', { baseUrl: 'u', folderId: 'f', autoArchive: false }],
    ['getBalance', (c: ReturnType<typeof setup>['client']) => c.getBalance(), 'get_balance', {}],
    ['saveOutputDir', (c: ReturnType<typeof setup>['client']) => c.saveOutputDir('/home/u/出图'), 'save_output_dir', { path: '/home/u/出图' }],
  ] as const)('%s', async (_name, call, command, args) => {
    const { client, host } = setup(everything);
    await call(client);
    expect(host.calls).toEqual([{ command, args }]);
  });

  it('a rejected command reaches the caller as the message text', async () => {
    const { client } = setup({ get_balance: () => Promise.reject('云端余额不可用：维护中') });
    await expect(client.getBalance()).rejects.toBe('云端余额不可用：维护中');
  });

  it('importReferencePaths measures items without a size, all at once', async () => {
    const measure = vi.fn(async (address: string) => (address.includes('big') ? { width: 1200, height: 800 } : undefined));
    const { client } = setup(
      {
        import_reference_paths: () => [
          { id: '1', localPath: '/home/u/.lumidra/assets/big.png' },
          { id: '2', localPath: '/home/u/.lumidra/assets/slow.png' },
          { id: '3', localPath: '/x.png', width: 10, height: 20 },
        ],
      },
      measure,
    );
    expect(await client.importReferencePaths(['/a'])).toEqual([
      { id: '1', localPath: '/home/u/.lumidra/assets/big.png', width: 1200, height: 800 },
      { id: '2', localPath: '/home/u/.lumidra/assets/slow.png' },
      { id: '3', localPath: '/x.png', width: 10, height: 20 },
    ]);
    expect(measure).toHaveBeenCalledTimes(2);
    expect(measure.mock.calls[0]![0]).toBe(`asset://localhost/${encodeURIComponent('/home/u/.lumidra/assets/big.png')}`);
  });

  it('assistantChat keeps only the skill fields and passes a channel', async () => {
    const { client, host } = setup({ assistant_chat: () => ({ reply: 'done' }) });
    const events: unknown[] = [];
    await client.assistantChat(
      { message: 'hi', skill: { name: 'n', description: 'd', instructions: 'i', inputHint: 'h', outputHint: 'o', referenceNotes: 'r', secret: 'x', steps: [] } },
      [],
      (m) => events.push(m),
    );
    const args = host.calls[0]!.args;
    expect(args.payload).toEqual({ message: 'hi', skill: { name: 'n', description: 'd', instructions: 'i', inputHint: 'h', outputHint: 'o', referenceNotes: 'r' } });
    expect(args.referencePaths).toEqual([]);
    expect(args.onEvent).toMatch(/^__CHANNEL__:\d+$/);
    const id = Number(String(args.onEvent).split(':')[1]);
    host.channels.deliver(id, { index: 1, message: 'second' });
    host.channels.deliver(id, { index: 0, message: 'first' });
    host.channels.deliver(id, { index: 2, end: true });
    expect(events).toEqual(['first', 'second']);
    expect(host.channels.size).toBe(0);
  });
});
