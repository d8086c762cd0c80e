import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, test, vi } from 'vitest';
import { AssistantMarkdown } from './AssistantMarkdown';
import { optionLabel, parseAssistantMarkdown, parseHeading, parseInline } from './markdown';

afterEach(cleanup);

describe('parseAssistantMarkdown', () => {
  test.each<[string, string, unknown]>([
    ['rules of three or more with spaces', '---\n* * *\n___', [{ type: 'rule' }, { type: 'rule' }, { type: 'rule' }]],
    ['mixed rule characters are text', '-*-', [{ type: 'paragraph', lines: ['-*-'] }]],
    ['headings with closing marks', '# 一\n   #### 四 ##', [{ type: 'heading', level: 1, text: '一' }, { type: 'heading', level: 4, text: '四' }]],
    ['five marks are text', '##### 五', [{ type: 'paragraph', lines: ['##### 五'] }]],
    ['four spaces are text', '    # 不是标题', [{ type: 'paragraph', lines: ['    # 不是标题'] }]],
    ['bullets of three marks', '- a\n* b\n• c', [{ type: 'list', ordered: false, items: ['a', 'b', 'c'] }]],
    ['numbers of three forms', '1. a\n2) b\n10、 c', [{ type: 'list', ordered: true, items: ['a', 'b', 'c'] }]],
    ['four digits are text', '1000. a', [{ type: 'paragraph', lines: ['1000. a'] }]],
    ['lines join into a paragraph', 'a\r\nb\rc\n\nd', [{ type: 'paragraph', lines: ['a', 'b', 'c'] }, { type: 'paragraph', lines: ['d'] }]],
    ['a list then a paragraph', '- a\nb', [{ type: 'list', ordered: false, items: ['a'] }, { type: 'paragraph', lines: ['b'] }]],
    ['bullet then numbered', '- a\n1. b', [{ type: 'list', ordered: false, items: ['a'] }, { type: 'list', ordered: true, items: ['b'] }]],
  ])('%s', (_name, text, blocks) => {
    expect(parseAssistantMarkdown(text)).toEqual(blocks);
  });

  test.each<[string, string, unknown]>([
    ['a closing run after a blank', '## 标题 ##  ', [{ type: 'heading', level: 2, text: '标题' }]],
    ['marks glued to the text', '## C#', [{ type: 'heading', level: 2, text: 'C' }]],
    ['only marks after the blank', '## ##', [{ type: 'heading', level: 2, text: '' }]],
    ['no blank after the marks', '##标题', [{ type: 'paragraph', lines: ['##标题'] }]],
    ['nothing after the marks', '##  \t', [{ type: 'paragraph', lines: ['##  \t'] }]],
    ['a line separator inside', '## a\u2028b', [{ type: 'paragraph', lines: ['## a\u2028b'] }]],
  ])('heading: %s', (_name, text, blocks) => {
    expect(parseAssistantMarkdown(text)).toEqual(blocks);
  });

  // The rules as patterns, as they read before: the reference the scanning code must agree with.
  const headingPattern = (line: string) => {
    const m = /^ {0,3}(#{1,4})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/.exec(line);
    return m && m[2]!.trim() !== '' ? { level: m[1]!.length, text: m[2]!.replace(/[ \t]*#+$/, '').trim() } : null;
  };
  const labelPattern = (line: string) => {
    const m = /^\*\*(.+?)\*\*[ \t]*[:：]?[ \t]*$/.exec(line);
    return m ? m[1]!.replace(/[ \t]*[:：]$/, '') : null;
  };

  test('the heading and label rules agree with the patterns on every short line of their characters', () => {
    // A fixed generator, so a disagreement names the same line every run.
    let seed = 7;
    const next = () => (seed = (seed * 1103515245 + 12345) % 2147483648);
    const alphabet = [' ', '\t', '#', '*', ':', '：', 'a', '\u3000', '\u2028'];
    for (let n = 0; n < 20000; n++) {
      let line = '';
      for (let length = next() % 11; length > 0; length--) line += alphabet[next() % alphabet.length];
      expect([line, parseHeading(line)]).toEqual([line, headingPattern(line)]);
      expect([line, optionLabel(line)]).toEqual([line, labelPattern(line)]);
    }
  });

  // Each of these took the patterns time quadratic in the run of blanks (minutes
  // for these runs); one pass over them is quick.
  test.each<[string, string, unknown]>([
    ['a heading, blanks, then text', `## 标题${' '.repeat(300_000)}尾`, [{ type: 'heading', level: 2, text: `标题${' '.repeat(300_000)}尾` }]],
    ['a heading, blanks, then a mark', `# 标题${'\t'.repeat(300_000)}#x`, [{ type: 'heading', level: 1, text: `标题${'\t'.repeat(300_000)}#x` }]],
    ['a label, blanks, then text', `**方案**${' '.repeat(300_000)}x\n正文`, [{ type: 'paragraph', lines: [`**方案**${' '.repeat(300_000)}x`, '正文'] }]],
  ])('long blank runs: %s', (_name, text, blocks) => {
    const parsed = parseAssistantMarkdown(text);
    expect(parsed).toEqual(blocks);
    expect(parsed.map((b) => (b.type === 'paragraph' ? optionLabel(b.lines[0]!.trim()) : null))).toEqual(parsed.map(() => null));
  });

  test('a label with blanks before its colon', () => {
    expect(optionLabel(`**方案一${' '.repeat(100_000)}：**${' '.repeat(100_000)}`)).toBe('方案一');
    expect(optionLabel(`**方案一**${' '.repeat(100_000)}：${' '.repeat(100_000)}`)).toBe('方案一');
  });

  test('bold and code spans', () => {
    expect(parseInline('a **b** `c` d')).toEqual([
      { type: 'text', text: 'a ' }, { type: 'bold', text: 'b' }, { type: 'text', text: ' ' }, { type: 'code', text: 'c' }, { type: 'text', text: ' d' },
    ]);
  });
});

describe('AssistantMarkdown', () => {
  test('outside markup stays text: no script, no event attributes, no links, no images', () => {
    const hostile = [
      '<script>window.__pwned = 1</script>',
      '<img src=x onerror="window.__pwned=2">',
      '[点我](javascript:alert(1)) https://example.com/x',
      '![图](https://example.com/a.png)',
      '**<b onclick="x()">粗</b>** `<iframe src="javascript:1">`',
      '# <svg onload=alert(1)>',
    ].join('\n\n');
    const { container } = render(<AssistantMarkdown text={hostile} />);
    for (const tag of ['script', 'img', 'a', 'iframe', 'svg', 'b']) expect(container.querySelector(tag)).toBeNull();
    const attributes = [...container.querySelectorAll('*')].flatMap((el) => [...el.attributes].map((a) => a.name));
    expect(attributes.filter((a) => a.startsWith('on') || a === 'href' || a === 'src')).toEqual([]);
    expect(container.textContent).toContain('<script>window.__pwned = 1</script>');
    expect(container.textContent).toContain('javascript:alert(1)');
    expect((window as unknown as { __pwned?: number }).__pwned).toBeUndefined();
  });

  test('structure, bold and code', () => {
    const { container } = render(<AssistantMarkdown text={'## 标题\n---\n- **一**\n1. `二`\n\n第一行\n第二行'} />);
    expect(container.querySelector('.assistant-md .assistant-md-heading')?.textContent).toBe('标题');
    expect(container.querySelector('hr')).not.toBeNull();
    expect(container.querySelector('ul strong')?.textContent).toBe('一');
    expect(container.querySelector('ol code')?.textContent).toBe('二');
    expect(container.querySelector('p')?.innerHTML).toBe('第一行<br>第二行');
  });

  test('two option blocks become sections whose copy gives plain text', async () => {
    const write = vi.fn(async () => {});
    render(<AssistantMarkdown text={'**方案一：**\n用 **红色** 背景\n加 `logo`\n\n**方案二**\n蓝色'} write={write} />);
    expect(screen.getAllByRole('button', { name: /^复制/ })).toHaveLength(2);
    fireEvent.click(screen.getByRole('button', { name: '复制方案一' }));
    await waitFor(() => expect(write).toHaveBeenCalledWith('用 红色 背景\n加 logo'));
    await screen.findByText('已复制');
  });

  test('one option block alone stays a paragraph', () => {
    render(<AssistantMarkdown text={'**方案一**\n红色\n\n普通段落'} />);
    expect(screen.queryByRole('button')).toBeNull();
  });
});
