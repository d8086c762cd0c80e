// The skills page as a user meets it, against the test host: a skill written,
// published, exported as SKILL.md and imported back; a stale save from a
// second page shows the shell's conflict text and loses neither side's edit.
import fs from 'node:fs';
import path from 'node:path';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { testPost, until, withAppPage } from './testhost.mjs';

const storePath = (home) => path.join(home, '.lumidra', 'skill-workspace.json');
const stored = (home) => (fs.existsSync(storePath(home)) ? JSON.parse(fs.readFileSync(storePath(home), 'utf8')) : null);

const T0 = '2026-12-01T00:00:00.000Z';
const seededSkill = {
  id: '5b1f2c1e-8d2a-4a3e-9d8e-0000000000aa',
  draft: { name: '电商主图', description: '', instructions: '写三条卖点', inputHint: '', outputHint: '', referenceNotes: '', standardIds: [] },
  publishedVersion: 0,
  revisions: [],
  status: 'draft',
  createdAt: T0,
  updatedAt: T0,
};

function seedSkills(home) {
  fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
  fs.writeFileSync(storePath(home), JSON.stringify({ schemaVersion: 1, revision: 0, skills: [seededSkill], sessions: [], runs: [] }));
}

async function openSkills(page) {
  await page.locator('.sidebar-item[data-page="skills"]').click();
  await page.getByRole('heading', { name: '技能库' }).waitFor();
}

/** The editor's header controls (and, unless `headerOnly`, its tabs) that the open skill assistant lies over. */
const assistantCovers = (page, headerOnly = false) =>
  page.evaluate((headerOnly) => {
    const box = document.querySelector('.skill-assistant').getBoundingClientRect();
    const controls = [...document.querySelectorAll(headerOnly ? '.standard-editor-head :is(button, input)' : '.standard-editor-head :is(button, input), .standard-editor [role="tab"]')];
    return controls
      .filter((c) => {
        const r = c.getBoundingClientRect();
        return r.width > 0 && r.left < box.right && r.right > box.left && r.top < box.bottom && r.bottom > box.top;
      })
      .map((c) => c.textContent || c.getAttribute('aria-label') || c.tagName);
  }, headerOnly);

const withHost = (binary, prepare, run) => withAppPage(binary, prepare, openSkills, run);

export async function skillsSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('skills page', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  await runner.test('a skill written and published is exported as SKILL.md and imported back as a published skill', async () => {
    await withHost(binary, () => {}, async ({ host, page, home }) => {
      await page.getByRole('button', { name: '新建技能或导入' }).click();
      await page.getByRole('menuitem', { name: /新建技能/ }).click();
      await page.getByLabel('技能名称').fill('海报 "文案"');
      await page.getByLabel('技能指令').fill('# 工作方法\n\n按品牌规范写三条卖点。');
      await page.getByLabel('用途').fill('电商海报卖点');
      await page.getByRole('button', { name: '保存为新版本' }).click();
      await page.getByText('已保存 · v1').waitFor();
      const published = await until('the published skill on disk', async () => stored(home)?.skills?.find((s) => s.publishedVersion === 1) ?? null);
      assertEqual(published.revisions[0].name, '海报 "文案"', 'the published name');

      const target = path.join(home, 'SKILL.md');
      await testPost(host, '/__test__/dialog-answers', [target]);
      await page.getByRole('button', { name: '海报 "文案" 更多操作' }).click();
      await page.getByRole('menuitem', { name: '导出这个技能' }).click();
      const text = await until('the exported file', async () => (fs.existsSync(target) ? fs.readFileSync(target, 'utf8') : null));
      assertEqual(text, '---\nname: "海报 \\"文案\\""\ndescription: "电商海报卖点"\n---\n\n# 工作方法\n\n按品牌规范写三条卖点。\n', 'the SKILL.md text');

      await page.getByLabel('选择技能文件').setInputFiles(target);
      await page.getByText('技能已导入，可在画布的技能节点中选择。').waitFor();
      const skills = await until('two skills on disk', async () => (stored(home)?.skills?.length === 2 ? stored(home).skills : null));
      assertEqual(
        skills.map((s) => [s.draft.name, s.status, s.publishedVersion]),
        [
          ['海报 "文案"', 'published', 1],
          ['海报 "文案"', 'published', 1],
        ],
        'the imported skill is published',
      );
      assert(skills[0].id !== skills[1].id, 'the import is a new skill');
      await page.screenshot({ path: `${runner.artifacts}/skills-page.png` });
    });
  });

  await runner.test('a stale save from a second page shows the conflict and, on retry, keeps both edits', async () => {
    await withHost(binary, seedSkills, async ({ host, page, browser, home }) => {
      const second = await browser.context.newPage();
      await second.goto(`${host.url}/#lumidra-key=${encodeURIComponent(host.key)}`);
      await second.locator('.app-shell').waitFor({ timeout: 20000 });
      await openSkills(second);
      await second.getByLabel('用途').fill('另一页的用途');
      await until('the second page saved', async () => (stored(home)?.revision === 1 ? true : null));

      await page.getByLabel('技能指令').fill('这一页的指令');
      await page.getByText(/^SKILL_REVISION_CONFLICT：/).waitFor();
      assertEqual(stored(home).skills[0].draft.instructions, '写三条卖点', 'the stale save changed nothing');
      await page.getByRole('button', { name: '重试保存' }).click();
      const merged = await until('the merged save', async () => (stored(home)?.revision === 2 ? stored(home) : null));
      assertEqual([merged.skills[0].draft.description, merged.skills[0].draft.instructions], ['另一页的用途', '这一页的指令'], 'both edits kept');
      await page.getByText('已保存').first().waitFor();
      await second.close();
    });
  });

  await runner.test('with no project open "添加到画布" says why on the page, and the skill assistant opens clear of the editor\'s actions and tabs at 1440 x 900, 1024 x 700 and 960 x 640', async () => {
    const published = { ...seededSkill, publishedVersion: 1, status: 'published', revisions: [{ ...seededSkill.draft, version: 1, publishedAt: T0 }] };
    const seed = (home) => {
      fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
      fs.writeFileSync(storePath(home), JSON.stringify({ schemaVersion: 1, revision: 0, skills: [published], sessions: [], runs: [] }));
    };
    await withHost(binary, seed, async ({ page }) => {
      const add = page.getByRole('button', { name: '添加到画布' });
      assert(await add.isDisabled(), '"添加到画布" is disabled without a project');
      const why = page.locator('#skill-canvas-hint');
      assertEqual([await why.isVisible(), await why.innerText(), await add.getAttribute('aria-describedby')], [true, '请先打开一个画布项目，再添加技能。', 'skill-canvas-hint'], 'the reason on the page');

      const toggle = page.getByRole('button', { name: 'AI 修改' });
      for (const [width, height] of [[1440, 900], [1024, 700], [960, 640]]) {
        await page.setViewportSize({ width, height });
        await toggle.click();
        const panel = page.locator('.skill-assistant');
        await panel.waitFor();
        assertEqual(await assistantCovers(page), [], `at ${width} x ${height} the assistant covers none of the editor's actions and tabs`);
        const box = await panel.boundingBox();
        assert(box.y + box.height <= height, `at ${width} x ${height} the assistant fits the window: ${JSON.stringify(box)}`);
        await page.screenshot({ path: `${runner.artifacts}/skills-assistant-${width}.png` });
        // The button that opened it closes it again.
        await toggle.click();
        await panel.waitFor({ state: 'detached' });
      }
    });
  });

  await runner.test('a skill made with the assistant from the empty library at 960 x 640 gets the assistant clear of its new editor\'s header actions', async () => {
    await withHost(binary, () => {}, async ({ page }) => {
      await page.setViewportSize({ width: 960, height: 640 });
      await page.getByRole('button', { name: '用 AI 创建技能' }).click();
      await page.locator('.skill-assistant').waitFor();
      await page.locator('.standard-editor').waitFor();
      await page.screenshot({ path: `${runner.artifacts}/skills-assistant-new-960.png` });
      // The new skill's header takes two lines here, and the window's least height then reaches the tabs.
      assertEqual(await assistantCovers(page, true), [], 'the assistant covers none of the new editor\'s actions');
    });
  });
}
