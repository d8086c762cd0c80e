// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { mediaCrossOrigin } from '../components/ResultMedia';
import { createDetachedPlatform } from './detached';
import { createShellPlatform, mediaUrl } from './shell';
import { createTestHostPlatform } from './testhost';

const BASE = 'http://127.0.0.1:43117/0123456789abcdef0123456789abcdef/';

// Names a user's files really have: spaces, '#', '?', '%', '+', Chinese, quotes.
const PATHS = [
  '/home/u/.lumidra/assets/clip.mp4',
  '/home/u/.lumidra/assets/my clips/片段 #1?.webm',
  '/home/u/.lumidra/assets/100% real+take (2)/\'a\'.mov',
  '/home/u/.lumidra/assets/a/../b.mp4',
];

describe('media addresses', () => {
  it('shell: the whole path is one segment after the token, decoded back exactly', () => {
    for (const path of PATHS) {
      const url = mediaUrl(BASE, path);
      const parsed = new URL(url);
      expect(parsed.origin).toBe('http://127.0.0.1:43117');
      expect(parsed.search).toBe('');
      expect(parsed.hash).toBe('');
      const segments = parsed.pathname.split('/');
      expect(segments).toHaveLength(3);
      expect(segments[1]).toBe('0123456789abcdef0123456789abcdef');
      expect(decodeURIComponent(segments[2]!)).toBe(path);
    }
  });

  it('shell: without a usable endpoint the asset address is used', () => {
    for (const base of [undefined, '', 'https://127.0.0.1:1/t/', 'http://example.com:80/t/', 'http://127.0.0.1:1/t', 'http://127.0.0.1:1/a/b/']) {
      expect(mediaUrl(base, '/x/a b.mp4')).toBe('asset://localhost/%2Fx%2Fa%20b.mp4');
    }
  });

  it('each host builds its own kind of address', () => {
    const win = {} as Window;
    const shell = createShellPlatform(win, { invoke: async () => null, mediaBase: BASE });
    expect(shell.toMediaUrl('/x/a b.mp4')).toBe(`${BASE}%2Fx%2Fa%20b.mp4`);
    expect(shell.toAssetUrl('/x/a b.png')).toBe('asset://localhost/%2Fx%2Fa%20b.png');
    const testHost = createTestHostPlatform({ fetch: async () => new Response('{}') } as unknown as Window, 'k');
    expect(testHost.toMediaUrl('/x/a b.mp4')).toBe('/asset/%2Fx%2Fa%20b.mp4');
    expect(createDetachedPlatform().toMediaUrl('/x/a b.mp4')).toBe('asset://localhost/%2Fx%2Fa%20b.mp4');
  });

  it('local media loads in CORS mode, remote media as it is', () => {
    expect(mediaCrossOrigin(mediaUrl(BASE, '/x/a.mp4'))).toBe('anonymous');
    expect(mediaCrossOrigin('/asset/%2Fx%2Fa.mp4')).toBe('anonymous');
    expect(mediaCrossOrigin('asset://localhost/%2Fx%2Fa.mp4')).toBe('anonymous');
    expect(mediaCrossOrigin('https://cdn.example.com/v.mp4')).toBeUndefined();
    expect(mediaCrossOrigin('http://127.0.0.1.example.com/v.mp4')).toBeUndefined();
  });
});
