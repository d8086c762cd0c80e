import fs from 'node:fs';
import path from 'node:path';
import { describe, expect, it } from 'vitest';
import { createSkill, type SkillDraft } from './documents';
import { exportSkillJson, exportSkillText, importSkillFile, importSkillJson, importSkillText, TEXT_IMPORT_NOTE } from './fileFormats';
import { T0 } from './testRecords';

const golden = (name: string) => fs.readFileSync(path.join(__dirname, 'testdata', name), 'utf8');

const skillWith = (draft: Partial<SkillDraft>) => {
  const skill = createSkill('s', T0);
  skill.draft = { ...skill.draft, ...draft };
  return skill;
};

const full = skillWith({
  name: '主图 "卖点" 文案',
  description: '电商主图的三条卖点',
  instructions: '  # 工作方法\n\n按品牌规范写三条卖点。\n',
  inputHint: '商品图与参数表',
  outputHint: ' Markdown 清单 ',
  referenceNotes: '品牌手册第 3 章',
  standardIds: ['std-1'],
});

const failure = (fn: () => unknown): string => {
  try {
    fn();
    return 'ok';
  } catch (error) {
    return (error as Error).message;
  }
};

const text = (...lines: string[]) => lines.join('\n');

describe('writers', () => {
  it('write the golden files', () => {
    expect(exportSkillText(full)).toBe(golden('skill.md'));
    expect(exportSkillJson({ ...full, draft: { ...full.draft, instructions: '# 工作方法\n\n按品牌规范写三条卖点。', outputHint: 'Markdown 清单' } })).toBe(golden('skill.json'));
  });

  it('leave out blank supplementary sections', () => {
    expect(exportSkillText(skillWith({ name: 'n', instructions: 'do', inputHint: ' \n' }))).toBe('---\nname: "n"\ndescription: ""\n---\n\ndo\n');
  });
});

describe('round trips', () => {
  it('the text file keeps every text field but the standards; the JSON file keeps those too', () => {
    const back = importSkillText(exportSkillText(full), 'x.md', 'id', T0).draft;
    expect(back).toEqual({ ...full.draft, instructions: '# 工作方法\n\n按品牌规范写三条卖点。', outputHint: 'Markdown 清单', standardIds: [] });
    expect(importSkillJson(exportSkillJson(full), 'id', T0).draft).toEqual({ ...full.draft });
    const bare = importSkillText(exportSkillText(skillWith({ name: 'n', instructions: 'do' })), 'x.md', 'id', T0).draft;
    expect(bare.referenceNotes).toBe(TEXT_IMPORT_NOTE);
  });

  it('imports the golden files', () => {
    expect(importSkillJson(golden('skill.json'), 'id', T0)).toMatchObject({ id: 'id', status: 'draft', draft: { standardIds: ['std-1'] } });
    expect(importSkillText(golden('skill.md'), undefined, 'id', T0).draft.name).toBe('主图 "卖点" 文案');
  });
});

describe('importSkillText', () => {
  it.each<[string, string, string, Partial<SkillDraft> | string]>([
    ['single quotes with a doubled quote', text('---', "name: 'it''s'", '---', 'body'), 'SKILL.md', { name: "it's" }],
    ['a JSON escape for a line feed', text('---', 'name: "a\\nb"', '---', 'body'), 'SKILL.md', { name: 'a\nb' }],
    ['broken JSON quotes lose only the quotes', text('---', 'name: "a\\q"', '---', 'body'), 'SKILL.md', { name: 'a\\q' }],
    ['an unquoted name with a comment', text('---', 'name: 海报  # note', '---', 'body'), 'SKILL.md', { name: '海报' }],
    ['a folded description', text('---', 'name: n', 'description: >', '  第一行', '  第二行', '---', 'body'), 'SKILL.md', { description: '第一行 第二行' }],
    ['a literal description, later key wins', text('---', 'description: x', 'description: |-', '  a', '  b', 'name: n', '...', 'body'), 'SKILL.md', { description: 'a\nb' }],
    ['an unclosed header with a name line', text('---', 'title: x', 'name: n', 'body'), 'SKILL.md', '技能文件的头部信息未结束，请补上 ---'],
    ['an unclosed header without one is all body', text('---', 'title: x', 'body'), 'a.md', { name: 'a', instructions: text('---', 'title: x', 'body') }],
    ['a header without key lines is body', text('---', 'plain', '---', 'rest'), 'a.md', { instructions: text('---', 'plain', '---', 'rest') }],
    ['only a title', text('---', 'name: n', '---', '', '# 标题'), 'SKILL.md', '技能文件只有标题，缺少工作方法正文'],
    ['only a setext title', text('标题', '==='), 'SKILL.md', '技能文件只有标题，缺少工作方法正文'],
    ['a heading inside a fence is no title', text('```', '# 不是标题', '```'), 'notes.md', { name: 'notes' }],
    ['the title names the skill', text('intro', '## 海报方法 ##', 'step'), 'a.md', { name: '海报方法' }],
    ['an upper-case TXT name', 'just do it', 'C:\\skills\\海报.TXT', { name: '海报', instructions: 'just do it' }],
    ['an empty body after the header', text('---', 'name: n', '---', '   '), 'SKILL.md', '技能文件缺少工作方法正文'],
    ['sections only', text('<!-- lumidra:inputHint -->', '## 输入要求', '', 'x'), 'SKILL.md', '技能文件缺少工作方法正文'],
    ['sections, a later one wins, an empty one sets nothing', text('do', '<!-- lumidra:inputHint -->', 'a', '<!-- lumidra:inputHint -->', '## h', 'b', '<!-- lumidra:outputHint -->'), 'SKILL.md', { instructions: 'do', inputHint: 'b', outputHint: '' }],
    ['CR LF and a byte-order mark', '\uFEFF---\r\nname: n\r\n---\r\nline1\rline2', 'SKILL.md', { name: 'n', instructions: 'line1\nline2' }],
    ['a body of 24001', 'x'.repeat(24001), 'SKILL.md', '技能工作方法不能超过 24000 个字，请精简后导入'],
    ['no name anywhere', 'do it', '.md', { name: '导入技能' }],
  ])('%s', (_name, input, fileName, expected) => {
    if (typeof expected === 'string') expect(failure(() => importSkillText(input, fileName, 'id', T0))).toBe(expected);
    else expect(importSkillText(input, fileName, 'id', T0).draft).toMatchObject(expected);
  });

  it('refuses more than 100,000 characters', () => {
    expect(failure(() => importSkillText('x'.repeat(100_001)))).toBe('技能文本文件过大或内容无效');
    expect(failure(() => importSkillText(42))).toBe('技能文本文件过大或内容无效');
  });
});

describe('importSkillJson and importSkillFile', () => {
  it.each<[string, string, string]>([
    ['too large', ' '.repeat(100_001), '技能文件过大'],
    ['not JSON', '{', '技能文件不是有效 JSON'],
    ['schema version 2', '{"format":"lumidra-skill","schemaVersion":2,"skill":{}}', '不支持此技能文件版本'],
    ['another format', '{"format":"x","schemaVersion":1}', '不支持此技能文件版本'],
    ['no skill', '{"format":"lumidra-skill","schemaVersion":1}', '技能内容损坏'],
    ['a bad field', '{"format":"lumidra-skill","schemaVersion":1,"skill":{"name":1}}', '名称损坏或超过长度限制'],
  ])('%s', (_name, input, message) => {
    expect(failure(() => importSkillJson(input, 'id', T0))).toBe(message);
  });

  it('publishes a good file as version 1 and refuses empty instructions', () => {
    const skill = importSkillFile(exportSkillJson(full), 'skill.lumidra-skill.json', 'id', T0);
    expect([skill.status, skill.publishedVersion, skill.revisions.length]).toEqual(['published', 1, 1]);
    expect(importSkillFile('# 海报\n\n步骤', 'X.MD', 'id', T0).publishedVersion).toBe(1);
    expect(failure(() => importSkillFile(exportSkillJson(skillWith({ name: 'n', instructions: ' ' })), 'a.json', 'id', T0))).toBe('技能名称和指令不能为空');
  });
});
