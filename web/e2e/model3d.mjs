// The 3D record dialog and viewer as a user meets them from the history
// page: a white model on this computer opens in the viewer, renders in its
// three reference modes, keeps its view and gets a preview picture. WebGL
// runs on chromium's software renderer.
import fs from 'node:fs';
import path from 'node:path';
import { assert, assertEqual, findExecutable } from './harness.mjs';
import { openApp, startFakeGateway, startTestHost, testPost, until } from './testhost.mjs';

const SOFTWARE_GL = ['--use-gl=angle', '--use-angle=swiftshader', '--enable-unsafe-swiftshader', '--ignore-gpu-blocklist'];

/** A 1 x 1.5 x 0.8 box with normals, as a self-contained GLB; `edit` may change its JSON. */
export function boxGlb(nodes = [{ mesh: 0 }], edit = (json) => json) {
  const [sx, sy, sz] = [0.5, 0.75, 0.4];
  const faces = [
    [[1, 0, 0], [[sx, -sy, sz], [sx, -sy, -sz], [sx, sy, -sz], [sx, sy, sz]]],
    [[-1, 0, 0], [[-sx, -sy, -sz], [-sx, -sy, sz], [-sx, sy, sz], [-sx, sy, -sz]]],
    [[0, 1, 0], [[-sx, sy, sz], [sx, sy, sz], [sx, sy, -sz], [-sx, sy, -sz]]],
    [[0, -1, 0], [[-sx, -sy, -sz], [sx, -sy, -sz], [sx, -sy, sz], [-sx, -sy, sz]]],
    [[0, 0, 1], [[-sx, -sy, sz], [sx, -sy, sz], [sx, sy, sz], [-sx, sy, sz]]],
    [[0, 0, -1], [[sx, -sy, -sz], [-sx, -sy, -sz], [-sx, sy, -sz], [sx, sy, -sz]]],
  ];
  const positions = [];
  const normals = [];
  const indices = [];
  faces.forEach(([normal, corners], f) => {
    for (const c of corners) {
      positions.push(...c);
      normals.push(...normal);
    }
    const b = f * 4;
    indices.push(b, b + 1, b + 2, b, b + 2, b + 3);
  });
  const pos = Buffer.from(new Float32Array(positions).buffer);
  const nor = Buffer.from(new Float32Array(normals).buffer);
  const idx = Buffer.from(new Uint16Array(indices).buffer);
  const bin = Buffer.concat([pos, nor, idx, Buffer.alloc((4 - (idx.length % 4)) % 4)]);
  const json = {
    asset: { version: '2.0' },
    scene: 0,
    scenes: [{ nodes: [0] }],
    nodes,
    meshes: [{ primitives: [{ attributes: { POSITION: 0, NORMAL: 1 }, indices: 2 }] }],
    accessors: [
      { bufferView: 0, componentType: 5126, count: 24, type: 'VEC3', min: [-sx, -sy, -sz], max: [sx, sy, sz] },
      { bufferView: 1, componentType: 5126, count: 24, type: 'VEC3' },
      { bufferView: 2, componentType: 5123, count: 36, type: 'SCALAR' },
    ],
    bufferViews: [
      { buffer: 0, byteOffset: 0, byteLength: pos.length },
      { buffer: 0, byteOffset: pos.length, byteLength: nor.length },
      { buffer: 0, byteOffset: pos.length + nor.length, byteLength: idx.length },
    ],
    buffers: [{ byteLength: bin.length }],
  };
  let text = Buffer.from(JSON.stringify(edit(json)));
  text = Buffer.concat([text, Buffer.alloc((4 - (text.length % 4)) % 4, 0x20)]);
  const header = Buffer.alloc(12);
  const total = 12 + 8 + text.length + 8 + bin.length;
  header.writeUInt32LE(0x46546c67, 0);
  header.writeUInt32LE(2, 4);
  header.writeUInt32LE(total, 8);
  const chunk = (data, type) => {
    const h = Buffer.alloc(8);
    h.writeUInt32LE(data.length, 0);
    h.writeUInt32LE(type, 4);
    return Buffer.concat([h, data]);
  };
  return Buffer.concat([header, chunk(text, 0x4e4f534a), chunk(bin, 0x004e4942)]);
}

async function invoke(host, command, args) {
  const response = await fetch(`${host.url}/invoke/${command}`, {
    method: 'POST',
    headers: { 'X-Lumidra-Key': host.key, 'Content-Type': 'application/json' },
    body: JSON.stringify(args),
  });
  const reply = await response.json();
  if (!reply.ok) throw new Error(`${command}: ${reply.error}`);
  return reply.value;
}

/** How much of the shown canvas is far from a colour, and how much is near black. */
function canvasPixels(page) {
  return page.locator('.model3d-stage canvas').evaluate(async (canvas) => {
    const image = new Image();
    image.src = canvas.toDataURL('image/png');
    await image.decode();
    const copy = document.createElement('canvas');
    copy.width = 64;
    copy.height = 64;
    const ctx = copy.getContext('2d');
    ctx.drawImage(image, 0, 0, 64, 64);
    const data = ctx.getImageData(0, 0, 64, 64).data;
    let background = 0;
    let dark = 0;
    let bright = 0;
    for (let i = 0; i < data.length; i += 4) {
      const [r, g, b] = [data[i], data[i + 1], data[i + 2]];
      if (Math.abs(r - 0xf2) + Math.abs(g - 0xf4) + Math.abs(b - 0xf5) < 12) background++;
      if (r + g + b < 60) dark++;
      if (r + g + b > 720) bright++;
    }
    return { total: 64 * 64, background, dark, bright };
  });
}

/** A test host and, once `open()` is called, the app in chromium with software WebGL and a short autosave; both end after `run`. */
async function withViewerApp(binary, args, prepareHome, run) {
  const started = startTestHost(binary, args, prepareHome);
  let browser = null;
  try {
    const host = await started.ready;
    const open = async () => {
      let page;
      ({ browser, page } = await openApp(host, { browserArgs: SOFTWARE_GL, before: (p) => p.addInitScript(() => (globalThis.__LUMIDRA_AUTOSAVE_MS = 300)) }));
      return page;
    };
    await run({ host, home: started.home, open });
  } finally {
    await browser?.close();
    await started.stop();
  }
}

export async function model3dSuite(runner, buildDir) {
  const binary = findExecutable(buildDir, 'lumidra-testhost');
  if (!binary) {
    runner.skip('3D records and viewer', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }

  await runner.test('a local white model opens from "3D 白模", renders as white model, depth map and line art, keeps its view and gets a preview', async () => {
    await withViewerApp(binary, [], undefined, async ({ host, home, open }) => {
      const file = path.join(home, '产品盒.glb');
      fs.writeFileSync(file, boxGlb());
      const asset = await invoke(host, 'import_model3d_asset', { path: file });
      assertEqual(asset.previewPath, '', 'an imported model starts without a preview');
      const page = await open();
      await page.locator('.sidebar-item[data-page="history"]').click();
      await page.getByRole('button', { name: '3D 白模', exact: true }).click();
      const dialog = page.locator('.model3d-library-dialog');
      await dialog.waitFor();
      // No gateway in this run: the job list says so and the local list still works.
      await dialog.getByText('生成记录暂时无法读取，请刷新重试。').waitFor();
      await dialog.getByRole('radio', { name: '本地白模' }).click();
      const row = dialog.locator('.model3d-record', { hasText: '产品盒' });
      await row.waitFor();
      await row.getByRole('button', { name: '查看' }).click();

      const viewer = page.locator('.model3d-dialog');
      await viewer.waitFor();
      await viewer.locator('.model3d-stage[data-state="ready"] canvas').waitFor({ timeout: 20000 });
      const white = await until('the model drawn', async () => {
        const p = await canvasPixels(page);
        return p.background < p.total * 0.97 && p.background > p.total * 0.2 ? p : null;
      });
      assert(white.dark < white.total * 0.2, `the lit white model is not dark: ${JSON.stringify(white)}`);
      await page.screenshot({ path: `${runner.artifacts}/model3d-viewer-white.png` });

      await viewer.getByRole('radio', { name: '深度图' }).click();
      const depth = await until('the depth map drawn', async () => {
        const p = await canvasPixels(page);
        return p.dark > p.total * 0.2 && p.dark < p.total * 0.97 ? p : null;
      });
      assert(depth.background < depth.total * 0.05, `the depth map has a black background: ${JSON.stringify(depth)}`);
      await viewer.getByRole('radio', { name: '线稿' }).click();
      const lines = await until('the line art drawn', async () => {
        const p = await canvasPixels(page);
        return p.bright > p.total * 0.6 && p.dark > 0 ? p : null;
      });
      assert(lines.dark < lines.total * 0.3, `line art is black lines on white: ${JSON.stringify(lines)}`);
      await page.screenshot({ path: `${runner.artifacts}/model3d-viewer-lineart.png` });

      // No recipe: the quality panel repairs the normals into a new, linked model.
      await viewer.getByRole('button', { name: '修复整模型平滑' }).click();
      await viewer.locator('.model3d-status', { hasText: '平滑修复已另存 · 36 顶点。' }).waitFor({ timeout: 20000 });
      await viewer.getByRole('button', { name: '恢复原模型' }).waitFor();
      await viewer.locator('.model3d-stage[data-state="ready"] canvas').waitFor({ timeout: 20000 });
      await viewer.getByRole('button', { name: '恢复原模型' }).click();
      await viewer.locator('.model3d-status', { hasText: '已恢复原模型，当前构图保留。' }).waitFor();
      await viewer.locator('.model3d-stage[data-state="ready"] canvas').waitFor({ timeout: 20000 });
      await viewer.getByRole('button', { name: '85', exact: true }).click();
      await viewer.getByRole('button', { name: '完整显示' }).click();
      await viewer.getByRole('button', { name: '关闭三维查看器' }).click();
      await viewer.waitFor({ state: 'detached' });
      // Back in the dialog, which kept its lists and shows the repaired copy beside its source.
      await dialog.locator('.model3d-record', { hasText: '产品盒 · 平滑' }).waitFor();
      assertEqual(await dialog.locator('.model3d-record', { hasText: '产品盒' }).count(), 2, 'the source model is still listed');

      const stored = await until('the view and the preview saved', async () => {
        const record = await invoke(host, 'get_model3d_asset', { id: asset.id });
        return record.camera?.focalLength === 85 && record.previewPath ? record : null;
      });
      assert(fs.existsSync(stored.previewPath), 'the preview picture is on disk');
      assertEqual(stored.camera.frame, [3, 2], 'the default frame is kept');
    });
  });
  await runner.test('a model whose nodes form a loop is refused in the viewer and left on disk as it was', async () => {
    await withViewerApp(binary, [], undefined, async ({ host, home, open }) => {
      const file = path.join(home, '回环盒.glb');
      // Accepted by the store, which checks the container only; the loader would recurse for ever.
      const bytes = boxGlb([{ mesh: 0, children: [1] }, { children: [0] }]);
      fs.writeFileSync(file, bytes);
      const asset = await invoke(host, 'import_model3d_asset', { path: file });
      const page = await open();
      await page.locator('.sidebar-item[data-page="history"]').click();
      await page.getByRole('button', { name: '3D 白模', exact: true }).click();
      const dialog = page.locator('.model3d-library-dialog');
      await dialog.getByRole('radio', { name: '本地白模' }).click();
      await dialog.locator('.model3d-record', { hasText: '回环盒' }).getByRole('button', { name: '查看' }).click();
      const viewer = page.locator('.model3d-dialog');
      await viewer.locator('.model3d-stage[data-state="error"]', { hasText: 'GLB 节点层级无效' }).waitFor({ timeout: 20000 });
      assertEqual(await viewer.locator('.model3d-stage canvas').count(), 0, 'no stage is drawn for a refused model');
      await page.screenshot({ path: `${runner.artifacts}/model3d-viewer-refused.png` });
      assert(Buffer.compare(fs.readFileSync(asset.localPath), bytes) === 0, 'the stored model is left as it was');
      const record = await invoke(host, 'get_model3d_asset', { id: asset.id });
      assertEqual(record.previewPath, '', 'no preview is made of a refused model');
    });
  });

  await runner.test('a GLB without a scene says it has no usable geometry, in the viewer and on a 3D node, and no script text reaches the page', async () => {
    await withViewerApp(binary, [], undefined, async ({ host, home, open }) => {
      const file = path.join(home, '空场景.glb');
      const bytes = boxGlb(undefined, ({ scene, scenes, ...rest }) => rest);
      fs.writeFileSync(file, bytes);
      await invoke(host, 'import_model3d_asset', { path: file });
      const page = await open();
      const scriptText = /Cannot read|undefined|TypeError|traverse/;
      await page.locator('.sidebar-item[data-page="history"]').click();
      await page.getByRole('button', { name: '3D 白模', exact: true }).click();
      const dialog = page.locator('.model3d-library-dialog');
      await dialog.getByRole('radio', { name: '本地白模' }).click();
      await dialog.locator('.model3d-record', { hasText: '空场景' }).getByRole('button', { name: '查看' }).click();
      const viewer = page.locator('.model3d-dialog');
      const stage = viewer.locator('.model3d-stage[data-state="error"]');
      await stage.waitFor({ timeout: 20000 });
      assertEqual((await stage.innerText()).trim(), '模型没有有效几何结构或尺寸异常', 'the stage names what is wrong');
      const shown = await page.locator('body').innerText();
      assert(!scriptText.test(shown), `no script text on the page: ${shown}`);
      await page.screenshot({ path: `${runner.artifacts}/model3d-viewer-no-scene.png` });
      await viewer.getByRole('button', { name: '关闭三维查看器' }).click();
      await viewer.waitFor({ state: 'detached' });

      // Imported on a 3D node of a project: refused with the node's own words.
      await page.keyboard.press('Escape');
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('空场景项目');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.project-canvas-name').getByText('空场景项目').waitFor();
      await page.evaluate(() =>
        globalThis.__lumidraProjects.current().setNodes((nodes) => [...nodes, { id: 'm', type: 'model3d', position: { x: 120, y: 80 }, data: { modelId: '', instructions: '', status: 'idle' } }]),
      );
      const node = page.locator('.canvas-node--model3d');
      await testPost(host, '/__test__/dialog-answers', [file]);
      await node.getByRole('button', { name: '导入 GLB' }).click();
      const dataOf = () => page.evaluate(() => globalThis.__lumidraProjects.current().nodes.find((n) => n.id === 'm').data);
      await until('the import refused on the node', async () => ((await dataOf()).errorText ? true : null));
      assertEqual((await dataOf()).errorText, '导入白模失败：文件无法读取或GLB数据无效。', 'the refusal in the node');
      const onNode = await page.evaluate(() => globalThis.__lumidraProjects.current().nodes.find((n) => n.id === 'm').data);
      assert(!onNode.asset, `no model taken by the node: ${JSON.stringify(onNode)}`);
      const after = await page.locator('body').innerText();
      assert(!scriptText.test(after), `no script text on the page: ${after}`);
    });
  });

  await runner.test('a white model joins the open canvas from the records, opens from its node, a captured view becomes an image node of the project, and "3D构图" reopens its composition', async () => {
    await withViewerApp(binary, [], undefined, async ({ host, home, open }) => {
      const file = path.join(home, '画布盒.glb');
      fs.writeFileSync(file, boxGlb());
      const asset = await invoke(host, 'import_model3d_asset', { path: file });
      const page = await open();
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('白模项目');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.project-canvas-name').getByText('白模项目').waitFor();

      await page.locator('.sidebar-item[data-page="history"]').click();
      await page.getByRole('button', { name: '3D 白模', exact: true }).click();
      const dialog = page.locator('.model3d-library-dialog');
      await dialog.getByRole('radio', { name: '本地白模' }).click();
      await dialog.locator('.model3d-record', { hasText: '画布盒' }).getByRole('button', { name: '加入画布' }).click();
      await page.locator('.toast').getByText('白模已加入当前画布。').first().waitFor();
      const node = page.locator('.canvas-node--model3d');
      await node.waitFor();
      await page.screenshot({ path: `${runner.artifacts}/model3d-canvas-node.png` });

      await node.getByRole('button', { name: '打开构图' }).click();
      const viewer = page.locator('.model3d-dialog');
      await viewer.locator('.model3d-stage[data-state="ready"] canvas').waitFor({ timeout: 20000 });
      await viewer.getByRole('radio', { name: '线稿' }).click();
      await viewer.getByRole('button', { name: '视图加入画布' }).click();
      await viewer.locator('.model3d-status', { hasText: '线稿已加入画布。' }).waitFor({ timeout: 20000 });
      await viewer.getByRole('button', { name: '关闭三维查看器' }).click();
      await viewer.waitFor({ state: 'detached' });
      await page.locator('.canvas-node--image').first().waitFor();

      const projects = await invoke(host, 'list_local_projects', {});
      const summary = (Array.isArray(projects) ? projects : projects.items ?? projects.projects).find((p) => p.name === '白模项目');
      const saved = await until('the view saved with the project', async () => {
        const doc = await invoke(host, 'get_local_project', { id: summary.id });
        const nodes = doc.canvas?.nodes ?? [];
        const view = nodes.find((n) => n.type === 'image' && n.data?.modelView);
        return view && nodes.some((n) => n.type === 'model3d') ? { nodes, view } : null;
      });
      assertEqual(saved.view.data.modelView.modelId, asset.id, 'the image node remembers its white model');
      assertEqual(saved.view.data.modelView.referenceMode, 'lineart', 'and the rendering it was taken in');
      assert(fs.existsSync(saved.view.data.localPath), 'the captured picture is on disk');
      assert(saved.view.data.localPath.endsWith('.png') && path.basename(saved.view.data.localPath).includes('画布盒_线稿'), saved.view.data.localPath);

      // "3D构图" on the captured view reopens its composition in the rendering it was taken in.
      const captured = page.locator(`.react-flow__node[data-id="${saved.view.id}"]`);
      await captured.click();
      await captured.getByRole('button', { name: '3D构图' }).click();
      await viewer.locator('.model3d-stage[data-state="ready"] canvas').waitFor({ timeout: 20000 });
      assertEqual(await viewer.getByRole('radio', { name: '线稿' }).getAttribute('aria-checked'), 'true', 'the stored rendering');
      await viewer.getByRole('button', { name: '视图加入画布' }).click();
      await viewer.locator('.model3d-status', { hasText: '线稿已加入画布。' }).waitFor({ timeout: 20000 });
      await viewer.getByRole('button', { name: '关闭三维查看器' }).click();
      const again = await until('the second view saved', async () => {
        const doc = await invoke(host, 'get_local_project', { id: summary.id });
        const views = (doc.canvas?.nodes ?? []).filter((n) => n.type === 'image' && n.data?.modelView);
        return views.length === 2 ? views[1] : null;
      });
      assert(path.basename(again.data.localPath).includes('画布盒_视图'), again.data.localPath);
      assertEqual(again.position, { x: saved.view.position.x + 340, y: saved.view.position.y }, 'placed beside the view it came from');
    });
  });

  const gatewayBinary = findExecutable(buildDir, 'lumidra-fake-gateway');
  await runner.test('a 3D node with two product photos whose submit reply is lost shows pending, "查询原任务" finds the job and its white model is saved, orbited, exported as a GLB the shell takes and listed in the records; nothing is submitted twice', async () => {
    if (!gatewayBinary) throw new Error(`lumidra-fake-gateway is not built under ${buildDir}`);
    const recipe = {
      schemaVersion: 2,
      title: '保温杯',
      units: 'normalized',
      parts: [{ id: 'body', name: '杯身', position: [0, 0, 0], rotation: [0, 0, 0], geometry: { type: 'box', size: [0.6, 1.2, 0.6] }, evidence: { kind: 'observed', referenceIds: ['r1'] } }],
    };
    const job = { id: '7d9e8f10-1a2b-4c3d-8e4f-5a6b7c8d9e0f', status: 'succeeded', phase: 'complete', recipe, modelId: '3c0f6a52-8d1e-4b7a-9c2d-5e6f7a8b9c0d', modelName: '白模 A' };
    const fake = startFakeGateway(gatewayBinary, {
      'GET /v1/model3d/models': [{ status: 200, body: { items: [{ id: '3c0f6a52-8d1e-4b7a-9c2d-5e6f7a8b9c0d', name: '白模 A', model: 'sol-1', isDefault: true }], pipelineVersions: [2], recipeSchemaVersions: [1, 2], divuvModelId: null } }],
      // The first submission reaches the gateway but its reply is lost.
      'POST /v1/model3d/jobs': [{ drop: true }, { status: 201, body: job }],
      'GET /v1/model3d/jobs/*': [{ status: 200, body: job }],
      'GET /v1/model3d/jobs': [{ status: 200, body: { items: [{ ...job, title: '保温杯' }], hasMore: false } }],
    });
    try {
      const { port } = await fake.ready;
      const secrets = (dir) => fs.writeFileSync(path.join(dir, 'secrets.json'), JSON.stringify({ 'backend-access-token-api-key': 'tok-e2e' }));
      await withViewerApp(binary, ['--gateway', `127.0.0.1:${port}`, '--gateway-ca', fake.ca], secrets, async ({ host, home, open }) => {
      const red = Buffer.from(
        'iVBORw0KGgoAAAANSUhEUgAAAEAAAAAwCAIAAAAuKetIAAAAY0lEQVR4nO3PQQkAMAzAwMqpfxWTNRF7HINABFzm7H7dcEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAUNaEEDWtCAFjSgBQ1oQQNa0IAWNKAFDWhBA1rQgBY0oAWPXY+gIMS2lVboAAAAAElFTkSuQmCC',
        'base64',
      );
      const files = ['正面.png', '侧面.png'].map((name) => {
        const file = path.join(home, name);
        fs.writeFileSync(file, red);
        return file;
      });
      const assets = await invoke(host, 'import_reference_paths', { paths: files, source: 'local' });
      const page = await open();
      await page.locator('.sidebar-item[data-page="projects"]').click();
      await page.getByRole('button', { name: '新建项目' }).first().click();
      await page.getByRole('textbox', { name: '项目名称' }).fill('保温杯建模');
      await page.getByRole('button', { name: '创建并打开' }).click();
      await page.locator('.project-canvas-name').getByText('保温杯建模').waitFor();
      // Two photos wired into a 3D node, as the canvas editor would leave them.
      await page.evaluate((photos) => {
        const runner = globalThis.__lumidraProjects.current();
        runner.setNodes((nodes) => [
          ...nodes,
          ...photos.map((asset, i) => ({ id: `p${i}`, type: 'image', position: { x: 0, y: i * 300 }, width: 240, height: 180, data: { asset, localPath: asset.localPath, url: '' } })),
          { id: 'm', type: 'model3d', position: { x: 420, y: 0 }, data: { modelId: '', instructions: '', status: 'idle' } },
        ]);
        runner.setEdges((edges) => [
          ...edges,
          ...photos.map((_, i) => ({ id: `e${i}`, source: `p${i}`, target: 'm', sourceHandle: 'out', targetHandle: 'in', data: { kind: 'reference' } })),
        ]);
      }, assets);
      const node = page.locator('.canvas-node--model3d');
      await node.getByRole('button', { name: '生成白模' }).click({ timeout: 20000 });
      const query = node.getByRole('button', { name: '查询原任务' });
      await query.waitFor({ timeout: 20000 });
      await page.screenshot({ path: `${runner.artifacts}/model3d-node-pending.png` });
      // The 4 s poll may find the job first; either way it is the same lookup by request id.
      await query.click({ timeout: 2000 }).catch(() => undefined);
      await node
        .getByRole('button', { name: '打开构图' })
        .waitFor({ timeout: 30000 })
        .finally(() => page.screenshot({ path: `${runner.artifacts}/model3d-node-done.png` }));

      const posts = fake.requests().filter((r) => r.method === 'POST' && r.path === '/v1/model3d/jobs');
      assertEqual(posts.length, 1, 'the lost submission was not sent again');
      assertEqual(posts[0].body.referenceImages.length, 2, 'both photos went with it');
      assert(posts[0].body.referenceImages.every((image) => image.startsWith('data:image/jpeg;base64,')), 'as pictures, not paths');
      const lookups = fake.requests().filter((r) => r.method === 'GET' && r.path === `/v1/model3d/jobs/${posts[0].body.requestId}`);
      assert(lookups.length >= 1 && lookups.every((r) => r.query === 'byRequest=1'), 'the job was found by its request id');
      const saved = await until('the white model saved from the recipe', async () => {
        const page0 = await invoke(host, 'list_model3d_assets', { offset: 0 });
        return page0.items.find((a) => a.context?.jobId === job.id) ?? null;
      });
      assertEqual(saved.name, '保温杯', "the recipe's title names the model");
      assert(fs.existsSync(saved.localPath) && fs.existsSync(saved.recipePath), 'the GLB and its recipe are on disk');

      // The model made in the page loads in the viewer (its own GLB checks), and its export is a GLB the shell takes.
      await node.getByRole('button', { name: '打开构图' }).click();
      const viewer = page.locator('.model3d-dialog');
      await viewer.locator('.model3d-stage[data-state="ready"] canvas').waitFor({ timeout: 20000 });
      const out = path.join(home, '导出');
      fs.mkdirSync(out);
      await testPost(host, '/__test__/dialog-answers', [out]);
      await viewer.getByRole('button', { name: '导出GLB' }).click();
      await viewer.locator('.model3d-status', { hasText: 'GLB已导出。' }).waitFor({ timeout: 20000 });
      const exported = fs.readdirSync(out).filter((f) => f.endsWith('.glb'));
      assertEqual(exported.length, 1, 'one GLB exported');
      const again = await invoke(host, 'import_model3d_asset', { path: path.join(out, exported[0]) });
      assert(typeof again.id === 'string' && again.id !== saved.id, 'the shell takes the exported GLB as a model of its own');

      // Orbiting by dragging moves the camera, and the node keeps it.
      const cameraOf = () => page.evaluate(() => JSON.stringify(globalThis.__lumidraProjects.current().nodes.find((n) => n.id === 'm').data.camera ?? null));
      const before = await until('the first view recorded', async () => {
        const camera = await cameraOf();
        return camera !== 'null' ? camera : null;
      });
      const box = await viewer.locator('.model3d-stage canvas').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.down();
      await page.mouse.move(box.x + box.width / 2 + 160, box.y + box.height / 2 + 40, { steps: 8 });
      await page.mouse.up();
      await until('the orbited view kept', async () => (await cameraOf()) !== before);
      await viewer.getByRole('button', { name: '关闭三维查看器' }).click();
      await viewer.waitFor({ state: 'detached' });

      // The records list the job and the white model saved from it.
      await page.locator('.sidebar-item[data-page="history"]').click();
      await page.getByRole('button', { name: '3D 白模', exact: true }).click();
      const dialog = page.locator('.model3d-library-dialog');
      await dialog.locator('.model3d-record', { hasText: '保温杯' }).getByText('已完成').waitFor();
      await dialog.getByRole('radio', { name: '本地白模' }).click();
      await dialog.locator('.model3d-record', { hasText: '保温杯' }).first().waitFor();
      await page.screenshot({ path: `${runner.artifacts}/model3d-records.png` });
      });
    } finally {
      await fake.stop();
    }
  });
}
