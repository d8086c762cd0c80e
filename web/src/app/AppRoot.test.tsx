import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { historyRecord } from './workspace/testRecords';
import { afterEach, describe, expect, it, onTestFinished, vi } from 'vitest';
import { useDropTarget } from '../components/useDropTarget';
import type { FileDropEvent } from '../platform/types';
import { useRef, useState } from 'react';
import { memoryPreferences, systemClock, type Clock, type TimerId } from '../lib/services';
import { AppErrorBoundary } from './AppErrorBoundary';
import { createBridgePlatform, type HostSink } from '../platform/bridge';
import { assetUrl } from '../platform/shell';
import { createFakeHost, deferred, flush } from '../testing/fakeHost';
import { AppRoot, createAppServices } from './AppRoot';
import { appPages } from './pages';

afterEach(() => cleanup());

function host(overrides: Parameters<typeof createFakeHost>[0] = {}) {
  return createFakeHost({
    get_app_config: () => ({ gen: { model: '' }, backendUrl: '', cloudCatalog: { models: [] } }),
    refresh_capabilities: () => ({}),
    refresh_catalog: () => ({ models: [] }),
    get_balance: () => 1500,
    get_eagle_status: () => ({ connected: false }),
    list_deleted_local_project_ids: () => [],
    list_pending_local_project_deletion_ids: () => [],
    get_workspace_data: () => ({ schemaVersion: 2 }),
    save_workspace_data: () => null,
    list_local_projects: () => ({ projects: [] }),
    ...overrides,
  });
}

describe('AppRoot', () => {
  it('shows the boot screen until the three loads settle, then the frame', async () => {
    const projects = deferred<unknown>();
    const fake = host({ list_local_projects: () => projects.promise });
    const services = createAppServices(fake.platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    expect(screen.getByText('正在准备本地工作区')).toBeTruthy();
    await act(async () => {
      projects.resolve({ projects: [] });
      await projects.promise;
    });
    await screen.findByText('1.5k 图币');
    expect(screen.queryByText('正在准备本地工作区')).toBeNull();
    expect(screen.getByRole('navigation', { name: '主导航' }).children).toHaveLength(appPages.length);
    expect(screen.getByRole('link', { name: '跳到主要内容' }).getAttribute('href')).toBe('#main-content');
    expect(screen.getByRole('button', { name: '最大化' })).toBeTruthy();
    services.controller.dispose();
  });

  it('with a reveal to wait for, the three loads start only once the window was asked to show', async () => {
    const fake = host();
    const revealed = deferred<void>();
    const services = createAppServices(fake.platform, { prefs: memoryPreferences(), revealed: revealed.promise });
    render(<AppRoot services={services} />);
    await act(async () => flush());
    expect(screen.getByText('正在准备本地工作区')).toBeTruthy();
    expect(fake.names()).toEqual([]);
    await act(async () => {
      revealed.resolve();
      await revealed.promise;
    });
    await screen.findByText('1.5k 图币');
    expect(fake.names()).toEqual(expect.arrayContaining(['get_app_config', 'get_workspace_data', 'list_local_projects']));
    services.controller.dispose();
  });

  async function framed() {
    const fake = host({ list_local_project_trash: () => ({ projects: [] }), list_tasks: () => [] });
    const services = createAppServices(fake.platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    await screen.findByText('1.5k 图币');
    onTestFinished(() => services.controller.dispose());
    return { fake, services };
  }

  it('the project services follow the first frame without a visit: the project lists are read and the assistant entry opens', async () => {
    const { fake, services } = await framed();
    await waitFor(() => expect(services.rest.get()).not.toBeNull());
    await waitFor(() => expect(fake.names()).toContain('list_local_project_trash'));
    await waitFor(() => expect((document.querySelector('.sidebar-assistant-open') as HTMLButtonElement).disabled).toBe(false));
  });

  it('a page that needs the project services, asked for first, shows once they have arrived', async () => {
    const { services } = await framed();
    act(() => services.controller.setPage('projects'));
    await waitFor(() => expect(document.querySelector('.projects-page')).not.toBeNull());
    expect(services.rest.get()).not.toBeNull();
  });

  it('a failed workspace read shows the read-failure panel and no save is sent', async () => {
    const fake = host({ get_workspace_data: () => Promise.reject('workspace.json 损坏') });
    const services = createAppServices(fake.platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    await screen.findByRole('heading', { name: '本地工作区读取失败' });
    expect(screen.getByText('尚未保存新数据，原工作区保持不变。')).toBeTruthy();
    expect(screen.getByText('读取本地工作区失败：workspace.json 损坏')).toBeTruthy();
    expect(fake.names()).not.toContain('save_workspace_data');
    services.controller.dispose();
  });
});

describe('the history page kept mounted', () => {
  const record = (n: number) => historyRecord(`0000000${n}-1111-4111-8111-111111111111`, `0000000${n}-aaaa-4aaa-8aaa-aaaaaaaaaaaa`, new Date().toISOString(), { prompt: `提示词 ${n}`, brief: `需求 ${n}` });

  it('is created on its first visit, kept hidden while other pages show, not drawn again until shown; its details close when hidden', async () => {
    const fake = host({ get_workspace_data: () => ({ schemaVersion: 2, history: [record(1), record(2)] }) });
    const services = createAppServices(fake.platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    await screen.findByText('1.5k 图币');
    expect(document.querySelector('.history-page')).toBeNull();
    const go = (page: string) => act(() => services.controller.setPage(page as 'history'));
    await go('history');
    fireEvent.click((await screen.findAllByRole('button', { name: '查看详情' }))[0]!);
    expect(screen.getAllByRole('button', { name: '查看详情' })).toHaveLength(2);
    await screen.findByRole('dialog', { name: '生图详情' });

    await go('create');
    const kept = document.querySelector('.history-page')!;
    expect(kept.closest('[hidden]')).not.toBeNull();
    expect(screen.queryByRole('dialog', { name: '生图详情' })).toBeNull();
    await act(async () => {
      await services.workspace.changeHistory((h) => [record(3), ...h]);
    });
    // Hidden, the page still shows what it showed when it was left.
    const details = () => kept.querySelectorAll('.history-card-actions button');
    expect([...details()].filter((b) => b.textContent === '查看详情')).toHaveLength(2);

    await go('history');
    expect(document.querySelector('.history-page')).toBe(kept);
    expect(kept.closest('[hidden]')).toBeNull();
    await waitFor(() => expect([...details()].filter((b) => b.textContent === '查看详情')).toHaveLength(3));
    services.controller.dispose();
  });
});

describe('reusing a record', () => {
  const record = historyRecord('00000001-1111-4111-8111-111111111111', '00000001-aaaa-4aaa-8aaa-aaaaaaaaaaaa', new Date().toISOString(), {
    prompt: '历史提示词',
    brief: '历史需求',
    mediaType: 'video',
    video: { url: '', localPath: '/v.mp4' },
  });
  const reference = { id: 'ref-1', name: 'a.png', localPath: '/refs/a.png', thumbnail: '' };

  it.each([
    ['clears the references by default and turns sending off', false, 0, false],
    ['keeps them with sending on when chosen', true, 1, true],
  ])('"带入生成页" %s, empties the session results and shows the create page in manual mode', async (_name, keep, left, send) => {
    const fake = host({ get_workspace_data: () => ({ schemaVersion: 2, history: [record], references: [reference] }) });
    const services = createAppServices(fake.platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    await screen.findByText('1.5k 图币');
    services.tracker.addCreateResults([{ taskId: 't', index: 0, url: '', localPath: '/r.png' }], []);
    services.create.set({ sendReferences: !send });
    act(() => services.controller.setPage('history'));
    fireEvent.click(await screen.findByRole('button', { name: '复用提示词' }));
    const dialog = await screen.findByRole('dialog', { name: '复用提示词' });
    expect(dialog.textContent).toContain('这是一条视频记录，本次将复用其中的文字用于图片生成。');
    expect(dialog.textContent).toContain('生成页已有 1 张参考图');
    expect(dialog.textContent).toContain('· 1:1 · 2K · 1 张');
    if (keep) fireEvent.click(screen.getByLabelText('保留当前参考图并启用'));
    fireEvent.click(screen.getByRole('button', { name: '带入生成页' }));
    await waitFor(() => expect(services.controller.getState().page).toBe('create'));
    expect(services.create.getState()).toMatchObject({ mode: 'manual', brief: '历史需求', prompt: '历史提示词', sendReferences: send });
    expect(services.workspace.getState().held?.references).toHaveLength(left);
    expect(services.tracker.getView().results).toEqual([]);
    expect(screen.queryByRole('dialog', { name: '复用提示词' })).toBeNull();
    await screen.findByText('已带入提示词，请检查当前参数后开始生成。');
    services.controller.dispose();
  });

  it('while the create page submits, only the notice; the dialog stays', async () => {
    const fake = host({ get_workspace_data: () => ({ schemaVersion: 2, history: [record] }) });
    const services = createAppServices(fake.platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    await screen.findByText('1.5k 图币');
    services.create.set({ submitting: true, prompt: '正在提交的' });
    act(() => services.controller.setPage('history'));
    fireEvent.click(await screen.findByRole('button', { name: '复用提示词' }));
    fireEvent.click(await screen.findByRole('button', { name: '带入生成页' }));
    await screen.findByText('生成页正在处理任务，请完成后再复用提示词。');
    expect(services.create.getState()).toMatchObject({ mode: 'assistant', prompt: '正在提交的' });
    expect(services.controller.getState().page).toBe('history');
    expect(screen.getByRole('dialog', { name: '复用提示词' })).toBeTruthy();
    services.controller.dispose();
  });
});

describe('AppRoot inside the desktop window', () => {
  // The real bridge in front of the scripted host, as the shell would carry it.
  function desktop(overrides: Parameters<typeof createFakeHost>[0] = {}) {
    const fake = host({
      'plugin:window|is_maximized': () => false,
      'plugin:window|show': () => null,
      'plugin:window|close_requested_answer': () => null,
      'plugin:window|destroy': () => null,
      'plugin:dialog|message': () => false,
      ...overrides,
    });
    let sink: HostSink | null = null;
    const platform = createBridgePlatform(
      { kind: 'shell', send: (command, body) => fake.platform.invoke(command, JSON.parse(body) as Record<string, unknown>), connect: (next) => void (sink = next) },
      assetUrl,
      (path) => assetUrl(path),
    );
    return { fake, platform, requestClose: (id: number) => sink!.event('lumidra://close-requested', { id }) };
  }

  it('a close request saves everything and destroys the window', async () => {
    const { fake, platform, requestClose } = desktop();
    const services = createAppServices(platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    await screen.findByText('1.5k 图币');
    await act(async () => {
      requestClose(7);
      await flush(20);
    });
    const closing = fake.calls.filter((c) => c.command.startsWith('plugin:window|') && !c.command.endsWith('is_maximized'));
    expect(closing.map((c) => [c.command, c.args])).toContainEqual(['plugin:window|close_requested_answer', { id: 7, prevent: true }]);
    expect(fake.names()).toContain('plugin:window|destroy');
    expect(fake.names()).not.toContain('plugin:dialog|message');
    // The workspace went to disk before the window went away.
    expect(fake.names().indexOf('save_workspace_data')).toBeLessThan(fake.names().indexOf('plugin:window|destroy'));
    expect(fake.calls.find((c) => c.command === 'save_workspace_data')!.args.data).toMatchObject({ schemaVersion: 2, proposals: [] });
    services.controller.dispose();
  });

  it('with the workspace unread, closing shows the failure and asks; "继续编辑" keeps the window', async () => {
    const { fake, platform, requestClose } = desktop({ get_workspace_data: () => Promise.reject('workspace.json 损坏') });
    const services = createAppServices(platform, { prefs: memoryPreferences() });
    render(<AppRoot services={services} />);
    await screen.findByRole('heading', { name: '本地工作区读取失败' });
    await act(async () => {
      requestClose(1);
      await flush(20);
    });
    expect(screen.getByText('工作区尚未就绪')).toBeTruthy();
    expect(fake.calls.find((c) => c.command === 'plugin:dialog|message')?.args.title).toBe('关闭前保存未完成');
    expect(fake.names()).not.toContain('plugin:window|destroy');
    services.controller.dispose();
  });
});

describe('AppRoot behind the error screen', () => {
  it('a render error replaces the frame, and the balance timer stops with it', async () => {
    // Intervals are run by hand; everything else keeps real time.
    const intervals = new Map<number, () => void>();
    let next = 1;
    const clock: Clock = {
      ...systemClock,
      setInterval: (fn) => {
        intervals.set(next, fn);
        return next++ as unknown as TimerId;
      },
      clearInterval: (id) => void intervals.delete(id as unknown as number),
    };
    const fake = host({ get_app_config: () => ({ gen: { model: '' }, backendUrl: 'https://gw.example', cloudCatalog: { models: [] } }) });
    const services = createAppServices(fake.platform, { prefs: memoryPreferences(), clock });
    let explode: () => void = () => undefined;
    function Fragile() {
      const [broken, setBroken] = useState(false);
      explode = () => setBroken(true);
      if (broken) throw new Error('render failed');
      return null;
    }
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    render(
      <AppErrorBoundary onReload={() => undefined}>
        <AppRoot services={services} />
        <Fragile />
      </AppErrorBoundary>,
    );
    await screen.findByText('1.5k 图币');
    const reads = () => fake.names().filter((n) => n === 'get_balance').length;
    // The workspace's hourly clean-up keeps its own interval: only the balance's goes.
    const running = intervals.size;
    expect(running).toBeGreaterThanOrEqual(1);
    act(() => explode());
    expect(screen.getByRole('alert').textContent).toContain('界面遇到问题');
    expect(intervals.size).toBe(running - 1);
    const seen = reads();
    window.dispatchEvent(new Event('focus'));
    await act(async () => flush(10));
    expect(reads()).toBe(seen);
    services.controller.dispose();
  });
});

describe('file drops', () => {
  it("the window's file drops reach a page's target, in page pixels, until it goes", async () => {
    const fake = host();
    let emit: ((event: FileDropEvent) => void) | null = null;
    let subscriptions = 0;
    const platform = {
      ...fake.platform,
      onFileDrop: async (handler: (event: FileDropEvent) => void) => {
        subscriptions += 1;
        emit = handler;
        return () => undefined;
      },
    };
    const services = createAppServices(platform, { prefs: memoryPreferences() });
    const seen: FileDropEvent[] = [];
    function Target() {
      const zone = useRef<HTMLDivElement>(null);
      useDropTarget(services.drops, (event) => seen.push(event), { host: zone });
      return <div ref={zone} data-testid="zone" />;
    }
    const { rerender } = render(<Target />);
    const zone = screen.getByTestId('zone');
    const rect = { left: 0, top: 0, right: 200, bottom: 200, width: 200, height: 200, x: 0, y: 0 };
    zone.getBoundingClientRect = () => ({ ...rect, toJSON: () => rect });
    await act(async () => flush(5));
    expect(subscriptions).toBe(1);
    Object.defineProperty(window, 'devicePixelRatio', { value: 2, configurable: true });
    onTestFinished(() => void Object.defineProperty(window, 'devicePixelRatio', { value: 1, configurable: true }));
    // 300 physical pixels are 150 page pixels at a ratio of 2: inside the zone.
    emit!({ type: 'drop', paths: ['/图/a.png'], position: { x: 300, y: 100 } });
    expect(seen).toEqual([{ type: 'drop', paths: ['/图/a.png'], position: { x: 300, y: 100 } }]);
    emit!({ type: 'drop', paths: ['/图/c.png'], position: { x: 500, y: 100 } });
    expect(seen).toHaveLength(1);
    rerender(<></>);
    emit!({ type: 'drop', paths: ['/图/b.png'], position: { x: 0, y: 0 } });
    expect(seen).toHaveLength(1);
    expect(services.drops.size).toBe(0);
    services.controller.dispose();
  });
});
