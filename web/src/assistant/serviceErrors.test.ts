import { describe, expect, test } from 'vitest';
import { SERVICE_ERROR_TEXTS as T, shownError } from './serviceErrors';

describe('shownError', () => {
  test.each([
    ['upstream model overloaded (code 529)', T.busy],
    ['429 Too Many Requests', T.busy],
    ['Service Unavailable', T.busy],
    ['gateway timeout (504)', T.timeout],
    ['maximum context length is 128000 tokens', T.tooLong],
    ['insufficient credits', T.credits],
    ['401 Unauthorized', T.access],
    ['blocked by content policy', T.content],
    ['TypeError: Failed to fetch', T.other],
  ])('%s', (message, text) => {
    expect(shownError(message)).toEqual({ text, detail: message });
  });

  test("the program's own messages stand as they are", () => {
    for (const message of ['助手连接中断，可恢复同一条回复，不会重复提交或扣费。', '请求格式无效或内容超过大小上限。', '模型 gpt 暂不可用'])
      expect(shownError(message)).toEqual({ text: message, detail: '' });
  });
});
