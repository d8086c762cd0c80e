import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { Model3dLibraryDialog } from './Model3dLibraryDialog';

function show(lists: { jobs: 'fail' | readonly unknown[]; local: 'fail' | readonly unknown[] }) {
  const invoke = vi.fn(async (command: string) => {
    const list = command === 'list_model3d_jobs' ? lists.jobs : lists.local;
    if (list === 'fail') throw new Error('offline');
    return { items: list, hasMore: false };
  });
  render(
    <Model3dLibraryDialog
      hidden={false}
      canAddToCanvas={false}
      services={{ invoke: invoke as never, loadEngine: vi.fn(), toAssetUrl: (p) => p }}
      onClose={vi.fn()}
      onView={vi.fn()}
      onAdd={vi.fn()}
      onJobChanged={vi.fn()}
    />,
  );
}

afterEach(cleanup);

describe('Model3dLibraryDialog', () => {
  it.each([
    ['生成记录', { jobs: 'fail', local: [] }, '生成记录暂时无法读取，请刷新重试。', '还没有3D生成记录'],
    ['本地白模', { jobs: [], local: 'fail' }, '本地白模暂时无法读取，请刷新重试。', '还没有本地白模'],
  ] as const)('a list that cannot be read (%s) shows its error and not the empty text', async (tab, lists, error, empty) => {
    show(lists);
    fireEvent.click(screen.getByRole('radio', { name: tab }));
    expect((await screen.findByRole('alert')).textContent).toBe(error);
    expect(screen.queryByText(empty)).toBeNull();
  });

  it('an empty list that was read says it is empty, with no error', async () => {
    show({ jobs: [], local: [] });
    expect(await screen.findByText('还没有3D生成记录')).toBeTruthy();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
