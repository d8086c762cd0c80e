// The assistant's reply parser and reasoning stream, each beside a reference
// over the same bytes measured in the same run: JSON.parse of the text, and
// the same text rendered as one plain block.
import { createElement } from 'react';
import { renderToString } from 'react-dom/server';
import { bench, describe } from 'vitest';
import { AssistantMarkdown } from '../assistant/AssistantMarkdown';
import { parseAssistantMarkdown } from '../assistant/markdown';
import { AssistantPanelModel } from '../assistant/panelModel';

function replyText(size: number): string {
  const blocks = [
    '## 方案说明\n',
    '**方案一：**\n白底主图，主体居中，`4:5` 比例\n加一段较长的说明文字用于检查段落合并是否正常\n\n',
    '- 第一条要点，**加粗**内容\n- 第二条要点\n- 第三条要点\n\n',
    '1. 第一步\n2) 第二步\n3、 第三步\n\n',
    '---\n\n',
    '普通段落第一行\n普通段落第二行\n\n',
  ];
  let out = '';
  for (let i = 0; out.length < size; i++) out += blocks[i % blocks.length];
  return out.slice(0, size);
}

const reply = replyText(48_000);
const replyJson = JSON.stringify(reply);
describe('a 48,000-character reply', () => {
  bench('parseAssistantMarkdown', () => {
    parseAssistantMarkdown(reply);
  });
  bench('reference: JSON.parse of the same text', () => {
    JSON.parse(replyJson);
  });
});

describe('a 48,000-character reply rendered', () => {
  bench('AssistantMarkdown', () => {
    renderToString(createElement(AssistantMarkdown, { text: reply }));
  });
  bench('reference: the same text as one plain block', () => {
    renderToString(createElement('pre', null, reply));
  });
});

const chunks = Array.from({ length: 1000 }, (_, i) => `第${i}段思考：${'推理'.repeat(125)}`.slice(0, 256));
const noop = async () => {};
describe('a 256,000-character reasoning stream in 1,000 events, then rendered', () => {
  bench('panel model events + render', async () => {
    let emit: (event: unknown) => void = () => {};
    const model = new AssistantPanelModel(
      { id: 's', scope: { kind: 'project', id: 'general', label: '' }, title: '', messages: [], createdAt: '', updatedAt: '' },
      {
        onRequest: async (_p, _i, onEvent) => {
          emit = onEvent;
          for (const text of chunks) emit({ type: 'reasoning', text });
          return { reply: 'x' };
        },
        onSessionChange: noop,
        onRetrySave: noop,
        attachments: { readText: async () => ({ path: '', name: '', text: '', truncated: false, status: 'ready', reason: '' }), copyImages: async () => [], chat: async () => ({}), deleteTurn: noop },
        context: () => ({}),
        referencePaths: () => [],
        mode: 'chat',
        newId: () => 'id',
        isoNow: () => '',
        setTimer: () => () => {},
      },
    );
    model.setInput('q');
    await model.send();
    renderToString(createElement('pre', null, model.getState().reasoning));
  });
  bench('reference: concatenating the same chunks + render', () => {
    let text = '';
    for (const chunk of chunks) text += chunk;
    renderToString(createElement('pre', null, text));
  });
});

// A heading, a long run of blanks, then more text: the rules once rescanned the run
// from each of its positions. The reference is a plain paragraph of the same length.
const blankRun = ' '.repeat(20_000);
describe('a heading followed by 20,000 blanks and text', () => {
  bench('parseAssistantMarkdown', () => {
    parseAssistantMarkdown(`## 方案说明${blankRun}尾\n\n**方案一**${blankRun}x\n正文`);
  });
  bench('reference: a paragraph of the same length', () => {
    parseAssistantMarkdown(`方案说明${blankRun}尾\n\n方案一${blankRun}x\n正文`);
  });
});
