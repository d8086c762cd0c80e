import { describe, expect, test, vi } from 'vitest';
import { checkTextAttachments, prepareAttachmentTurn, readImageBatches, type AttachmentText } from './attachments';
import { testIds } from './testFixtures';

const ready = (name: string, text: string): AttachmentText => ({ path: `/f/${name}`, name, text, truncated: false, status: 'ready', reason: '' });

describe('text attachments', () => {
  test.each<[string, AttachmentText[], number, string]>([
    ['eleven files', [], 11, '每轮最多添加 10 个附件，请移除多余文件。'],
    ['two of 15000', [ready('a.txt', 'a'.repeat(15_000)), ready('b.txt', 'b'.repeat(15_000))], 2, '附件文字超过约 24000 字，请删减或拆分'],
    ['a truncated one', [{ ...ready('a.txt', 'x'), truncated: true }], 1, '附件文字超过约 24000 字，请删减或拆分'],
    ['a partial one', [{ ...ready('a.docx', 'x'), status: 'partial' }], 1, '附件文字超过约 24000 字，请删减或拆分'],
    ['a pdf', [ready('a.txt', 'x'), { ...ready('b.pdf', ''), status: 'unsupported', reason: 'PDF 暂不支持读取' }], 2, 'b.pdf：PDF 暂不支持读取'],
  ])('%s', (_name, results, count, message) => {
    expect(() => checkTextAttachments(results, count)).toThrow(message);
  });

  test('24000 code points pass and are labelled', () => {
    expect(checkTextAttachments([ready('a.md', '字'.repeat(12_000)), ready('b.md', '😀'.repeat(12_000))], 2)).toMatch(/^\[附件：a\.md\]\n字+\n\n\[附件：b\.md\]\n/);
  });
});

describe('a turn with attachments', () => {
  const services = () => ({
    readText: vi.fn(async (path: string) => ready(path.split('/').pop()!, `内容${path}`)),
    copyImages: vi.fn(async (_turn: string, paths: string[]) => paths.map((p) => ({ path: `/turn${p}`, name: p, status: 'ready', reason: '' }))),
    chat: vi.fn(async (_p: Record<string, unknown>, images: string[]) => ({ reply: 'r', content: `看到 ${images.length} 张` })),
    newId: testIds,
  });
  const payload = { requestId: 'r', messages: [{ role: 'user', content: '问题' }], context: { brief: '上下文' } };

  test('a DOCX and two images: text in the brief, copied images after the references', async () => {
    const s = services();
    const turn = await prepareAttachmentTurn(['/x/说明.docx', '/x/a.PNG', '/x/b.jpg'], 'turn-1', payload, ['/ref.png'], s);
    expect(s.copyImages).toHaveBeenCalledWith('turn-1', ['/x/a.PNG', '/x/b.jpg']);
    expect(turn.paths).toEqual(['/ref.png', '/turn/x/a.PNG', '/turn/x/b.jpg']);
    expect(turn.payload.context).toEqual({ brief: '上下文\n\n[附件：说明.docx]\n内容/x/说明.docx' });
  });

  test('seven images are read as two batches and sent without images', async () => {
    const s = services();
    const images = Array.from({ length: 7 }, (_, i) => `/x/${i}.webp`);
    const turn = await prepareAttachmentTurn(images, 't', payload, [], s);
    expect(s.chat.mock.calls.map((c) => c[1].length)).toEqual([6, 1]);
    expect(s.chat.mock.calls[0]![0]).toMatchObject({ mode: 'text', messages: [{ role: 'user', content: expect.stringMatching(/用户问题：问题$/) }] });
    expect(turn.paths).toEqual([]);
    expect((turn.payload.context as { brief: string }).brief).toBe('上下文\n\n看到 6 张\n\n看到 1 张');
  });

  test('an image that cannot be copied fails the turn', async () => {
    const s = services();
    s.copyImages.mockResolvedValue([{ path: '', name: 'a.png', status: 'failed', reason: '文件不存在' }]);
    await expect(prepareAttachmentTurn(['/a.png'], 't', payload, [], s)).rejects.toThrow('a.png：文件不存在');
  });

  test('an empty batch reading is retried, then fails', async () => {
    const chat = vi.fn(async () => ({ reply: 'r', content: ' ' }));
    await expect(readImageBatches(payload, ['/a.png'], chat, testIds)).rejects.toThrow('ASSISTANT_RETRYABLE:部分材料读取失败，请重新发送。');
    expect(chat).toHaveBeenCalledTimes(5);
  });

  test('a brief over 24000 is refused', async () => {
    const s = services();
    const long = { ...payload, context: { brief: 'x'.repeat(23_990) } };
    await expect(prepareAttachmentTurn(['/a.txt'], 't', long, [], s)).rejects.toThrow('附件及上下文文字超过约 24000 字，请删减或拆分');
  });
});
