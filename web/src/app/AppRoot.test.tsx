import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { memoryPreferences } from '../lib/services';
import { createFakeHost, deferred } from '../testing/fakeHost';
import { AppRoot, createAppServices } from './AppRoot';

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
    expect(screen.getByRole('navigation', { name: '主导航' }).children).toHaveLength(0);
    expect(screen.getByRole('link', { name: '跳到主要内容' }).getAttribute('href')).toBe('#main-content');
    expect(screen.getByRole('button', { name: '最大化' })).toBeTruthy();
    services.controller.dispose();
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
