// The standards page as a user meets it, against the test host: edits saved
// as versions in workspace.json, restores, pack transfer and guarded deletes.
import fs from 'node:fs';
import path from 'node:path';
import { assertEqual, findExecutable } from './harness.mjs';
import { testPost, until, withAppPage } from './testhost.mjs';
import { SEEDED_STANDARD } from './seed.mjs';

function seedHome(home, standards = [SEEDED_STANDARD]) {
  fs.mkdirSync(path.join(home, '.lumidra'), { recursive: true });
  fs.writeFileSync(path.join(home, '.lumidra', 'workspace.json'), JSON.stringify({ schemaVersion: 2, history: [], standards }));
}

const stored = (home) => JSON.parse(fs.readFileSync(path.join(home, '.lumidra', 'workspace.json'), 'utf8'));
const storedStandard = (home, name) => (stored(home).standards ?? []).find((s) => s.name === name);

async function withStandards(binary, run, prepare = seedHome) {
  await withAppPage(
    binary,
    prepare,
    async (page) => {
      await page.locator('.sidebar-item[data-page="standards"]').click();
      await page.getByRole('listbox', { name: '规范列表' }).waitFor();
    },
    run,
  );
}

export async function standardsSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('standards page', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  await runner.test('a standard edited several times while its page stays open gains one version in workspace.json', async () => {
    await withStandards(binary, async ({ page, home }) => {
      const rules = page.locator('.standard-rules textarea');
      const lines = ['保留真实材质', '背景留白', '无文字水印'];
      for (const [n, line] of lines.entries()) {
        await rules.press('End');
        await rules.press('Control+End');
        await rules.pressSequentially(`\n${line}`);
        // Each edit saved on its own before the next one.
        await until(`edit ${n + 1} saved`, async () => storedStandard(home, '电商主图')?.rules.length === n + 2);
      }
      await page.getByText('已保存 · v2').waitFor();
      const standard = await until('the saved edits', async () => {
        const s = storedStandard(home, '电商主图');
        return s && s.rules.length === 4 ? s : null;
      });
      assertEqual(standard.version, 2, 'one new version');
      assertEqual(standard.rules, ['主体清晰完整', '保留真实材质', '背景留白', '无文字水印'], 'the rules');
      await page.screenshot({ path: `${runner.artifacts}/standards-page.png` });
    });
  });

  await runner.test('a version restore adds one version with source "回滚自 v1"', async () => {
    await withStandards(binary, async ({ page, home }) => {
      const rules = page.locator('.standard-rules textarea');
      await rules.fill('完全不同的规则');
      await page.getByText('已保存 · v2').waitFor();
      await page.getByRole('button', { name: /历史版本/ }).click();
      await page.getByRole('button', { name: '恢复此版本' }).click();
      await page.getByText('已保存 · v3').waitFor();
      const standard = await until('the restore saved', async () => {
        const s = storedStandard(home, '电商主图');
        return s && s.version === 3 ? s : null;
      });
      assertEqual(standard.rules, ['主体清晰完整'], 'the restored rules');
      assertEqual(standard.versions[0].source, '回滚自 v1', 'the new version names its source');
    });
  });

  await runner.test('a standards pack exported and imported in "new" mode selects the last standard', async () => {
    await withStandards(binary, async ({ host, page, home }) => {
      const pack = path.join(home, 'library.lumidra-standard-pack');
      await testPost(host, '/__test__/dialog-answers', [pack]);
      await page.getByRole('button', { name: '新建', exact: true }).click();
      await page.getByRole('menuitem', { name: /导出规范库/ }).click();
      await until('the pack written', async () => fs.existsSync(pack));
      await testPost(host, '/__test__/dialog-answers', [[pack]]);
      await page.getByRole('button', { name: '新建', exact: true }).click();
      await page.getByRole('menuitem', { name: /导入规范/ }).click();
      await page.getByText('完整规范包').waitFor();
      await page.getByRole('button', { name: '确认导入' }).click();
      await until('two standards saved', async () => (stored(home).standards ?? []).length === 2);
      const list = stored(home).standards;
      // The selection follows once the import's save has returned.
      const selected = page.locator('.standards-row.is-selected .standards-row-name');
      await until('the last standard selected', async () => (await selected.textContent()) === list[list.length - 1].name).catch(() => undefined);
      assertEqual(await selected.textContent(), list[list.length - 1].name, 'the last standard is selected');
    });
  });

  await runner.test('a delete whose backup fails (backups folder unwritable) leaves the standard', async () => {
    await withStandards(
      binary,
      async ({ host, page, home }) => {
        const before = fs.readFileSync(path.join(home, '.lumidra', 'workspace.json'), 'utf8');
        await testPost(host, '/__test__/dialog-answers', [true]);
        await page.getByRole('button', { name: '电商主图 更多操作' }).first().click();
        await page.getByRole('menuitem', { name: '永久删除' }).click();
        await page.locator('.toast', { hasText: '删除失败：' }).waitFor();
        assertEqual(await page.locator('.standards-row').count(), 1, 'the row stays');
        assertEqual(fs.readFileSync(path.join(home, '.lumidra', 'workspace.json'), 'utf8'), before, 'workspace.json unchanged');
      },
      (home) => {
        seedHome(home);
        // Root may write anywhere: a plain file where the folder belongs makes the backup fail for any user.
        fs.writeFileSync(path.join(home, '.lumidra', 'backups'), 'not a folder');
      },
    );
  });

  await runner.test('F2 on a row renames the standard inline and the name is saved', async () => {
    await withStandards(binary, async ({ page, home }) => {
      await page.locator('.standards-row-main', { hasText: '电商主图' }).focus();
      await page.keyboard.press('F2');
      const input = page.getByRole('textbox', { name: '规范名称' });
      await input.waitFor();
      // The name starts selected: typing replaces it.
      await page.keyboard.type('户外海报');
      await page.keyboard.press('Enter');
      await page.locator('.toast', { hasText: '规范已重命名为“户外海报”，将自动保存。' }).waitFor();
      const standard = await until('the new name saved', async () => {
        const s = storedStandard(home, '户外海报');
        return s && s.status === 'active' ? s : null;
      });
      assertEqual([standard.id, standard.version], [SEEDED_STANDARD.id, 2], 'same standard, one new version');
      // Shift+F10 opens the row's menu below the row, with the same actions.
      await page.locator('.standards-row-main', { hasText: '户外海报' }).focus();
      await page.keyboard.press('Shift+F10');
      await page.getByRole('menu', { name: '户外海报 更多操作' }).getByRole('menuitem', { name: '重命名' }).waitFor();
      await page.keyboard.press('Escape');
    });
  });

  await runner.test('a new folder takes a standard from the row menu and gives it back by drag; both stored in workspace.json', async () => {
    await withStandards(binary, async ({ page, home }) => {
      await page.getByRole('button', { name: '新建', exact: true }).click();
      await page.getByRole('menuitem', { name: '新建文件夹' }).click();
      const name = page.getByRole('textbox', { name: '文件夹名称' });
      await name.fill('季节活动');
      await name.press('Enter');
      await page.getByText('1 套 · 1 个文件夹').waitFor();
      await page.locator('.standards-folder-empty').waitFor();
      await page.locator('.standards-row-main', { hasText: '电商主图' }).click({ button: 'right' });
      await page.getByRole('menuitem', { name: '移动到文件夹' }).click();
      await page.getByRole('menuitemcheckbox', { name: '季节活动' }).click();
      const folder = await until('the folder and the move saved', async () => {
        const doc = stored(home);
        const f = (doc.standardFolders ?? []).find((x) => x.name === '季节活动');
        return f && doc.standards[0].folderId === f.id ? f : null;
      });
      assertEqual(folder.collapsed, false, 'the folder is expanded');
      assertEqual(await page.locator('.standards-folder .standards-row').count(), 1, 'the row shows in the folder');
      await page.locator('.standards-folder .standards-row').dragTo(page.locator('.standards-unfiled-label'));
      await until('the drag back to 未分类 saved', async () => !('folderId' in stored(home).standards[0]));
      assertEqual(stored(home).standards[0].version, 1, 'moving publishes no version');
    });
  });

  await runner.test('the images tab adds a chosen picture to the standard as an enabled subject image', async () => {
    await withStandards(
      binary,
      async ({ host, page, home }) => {
        await page.getByRole('tab', { name: '图片规范 0' }).click();
        await page.getByText('用参考图补充规范').waitFor();
        await testPost(host, '/__test__/dialog-answers', [[path.join(home, '样图.png')]]);
        await page.getByRole('button', { name: '添加图片' }).click();
        await page.locator('.toast', { hasText: '已添加 1 张参考图，保存后会随规范一起保留。' }).waitFor();
        await page.getByText('已启用 1 / 8 张参考图').waitFor();
        await page.getByRole('tab', { name: '图片规范 1' }).waitFor();
        const standard = await until('the image saved with a new version', async () => {
          const s = storedStandard(home, '电商主图');
          return s && s.version === 2 && s.images?.length === 1 ? s : null;
        });
        assertEqual([standard.images[0].role, standard.images[0].enabled], ['subject', true], 'role and state');
        // Home and End move between the tabs.
        await page.getByRole('tab', { name: '图片规范 1' }).press('Home');
        await page.getByRole('tab', { name: '文字规范 1', selected: true }).waitFor();
      },
      (home) => {
        seedHome(home);
        fs.writeFileSync(path.join(home, '样图.png'), PNG);
      },
    );
  });
}

// An 8 x 8 PNG.
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAgAAAAICAIAAABLbSncAAAAEUlEQVR4nGM4YaOBFTEMLQkAdntLARs7+acAAAAASUVORK5CYII=', 'base64');
