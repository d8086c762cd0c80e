// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { createBridgePlatform } from './bridge';
import { createShellPlatform } from './shell';
import { testHostAssetUrl, testHostTransport } from './testhost';

// What each transport puts on the wire for one call: the arguments' JSON text, written once.
function testHost(answer: (command: string) => unknown) {
  const requests: { url: string; headers: Record<string, string>; body: string }[] = [];
  const fetchImpl = (async (url: string, init: RequestInit) => {
    requests.push({ url, headers: init.headers as Record<string, string>, body: await new Response(init.body).text() });
    return new Response(JSON.stringify(answer(url)));
  }) as typeof fetch;
  const platform = createBridgePlatform(testHostTransport({} as Window, 'key-1', fetchImpl), testHostAssetUrl, testHostAssetUrl);
  return { platform, requests };
}

describe('transports', () => {
  it('the test host gets the arguments as JSON text, without absent keys, with the key header', async () => {
    const { platform, requests } = testHost(() => ({ ok: true, value: { saved: 1 } }));
    const args = { id: 'p', expectedRevision: 3, name: '项目 😀', canvas: { nodes: [{ id: 'n', data: { text: 'a\u2028b' } }] }, note: undefined };
    await expect(platform.invoke('save_local_project', args)).resolves.toEqual({ saved: 1 });
    expect(requests).toEqual([
      {
        url: '/invoke/save_local_project',
        headers: { 'Content-Type': 'application/json', 'X-Lumidra-Key': 'key-1' },
        body: JSON.stringify(args),
      },
    ]);
    expect(JSON.parse(requests[0]!.body)).not.toHaveProperty('note');
  });

  it('a channel among the arguments travels as its text and gets the messages of the answer in order', async () => {
    const { platform, requests } = testHost(() => ({ ok: true, value: 'done', events: [{ n: 0 }, { n: 1 }] }));
    const channel = platform.createChannel();
    const seen: unknown[] = [];
    channel.onmessage = (message) => seen.push(message);
    await expect(platform.invoke('chat', { onEvent: channel, text: '__CHANNEL__:x' })).resolves.toBe('done');
    expect(JSON.parse(requests[0]!.body)).toEqual({ onEvent: `__CHANNEL__:${channel.id}`, text: '__CHANNEL__:x' });
    expect(seen).toEqual([{ n: 0 }, { n: 1 }]);
  });

  it('a prepared call carries its arguments as they were when prepared, and goes only when called', async () => {
    const { platform, requests } = testHost(() => ({ ok: true, value: 'saved' }));
    const canvas = { nodes: [{ id: 'n' }] };
    const send = platform.prepare!('save_local_project', { id: 'p', canvas });
    canvas.nodes.push({ id: 'later' });
    await Promise.resolve();
    expect(requests).toHaveLength(0);
    await expect(send()).resolves.toBe('saved');
    expect(requests.map((r) => JSON.parse(r.body))).toEqual([{ id: 'p', canvas: { nodes: [{ id: 'n' }] } }]);
    // Arguments without a JSON form fail when the call is made, as a message.
    const cyclic: Record<string, unknown> = {};
    cyclic.self = cyclic;
    await expect(platform.prepare!('save_local_project', { cyclic })()).rejects.toEqual(expect.any(String));
    expect(requests).toHaveLength(1);
  });

  it('the test host refusal is the message text', async () => {
    const { platform } = testHost(() => ({ ok: false, error: '项目不存在' }));
    await expect(platform.invoke('get_local_project', { id: 'x' })).rejects.toBe('项目不存在');
  });

  it('the shell gets the text through invokeJson, or the arguments from a bridge without it', async () => {
    const texts: [string, string][] = [];
    const withText = createShellPlatform({} as Window, {
      invoke: async () => {
        throw new Error('not used');
      },
      invokeJson: async (command, text) => void texts.push([command, text]),
    });
    const args = { data: { schemaVersion: 2, history: [], projectCheckpoints: [{ projectId: 'p', canvas: { nodes: [] } }] }, skipped: undefined };
    await withText.invoke('save_workspace_data', args);
    expect(texts).toEqual([['save_workspace_data', JSON.stringify(args)]]);

    const calls: [string, Record<string, unknown>][] = [];
    const plain = createShellPlatform({} as Window, { invoke: async (command, sent) => void calls.push([command, sent]) });
    await plain.invoke('save_workspace_data', args);
    expect(calls).toEqual([['save_workspace_data', { data: args.data }]]);
  });
});
