import { describe, expect, it } from 'vitest';
import { ICON_PATHS } from '../../components/icons';
import { menuIconPaths } from './CanvasMenuIcon';

describe('menuIconPaths', () => {
  it.each([
    ['generate', 'photoPlus'], ['image', 'photoPlus'], ['video', 'video'], ['text', 'file'], ['standard', 'clipboard'], ['helpwrite', 'edit'],
    ['skill', 'bulb'], ['folder', 'folder'], ['delivery', 'folder'], ['materials', 'folder'], ['model3d', 'category'], ['group', 'category'],
    ['import', 'upload'], ['no-such-kind', 'photoPlus'],
  ] as const)('%s draws the %s icon', (kind, icon) => {
    expect(menuIconPaths(kind)).toEqual([...ICON_PATHS[icon]]);
  });

  it('keeps only path data made of commands and numbers', () => {
    const set = { photoPlus: ['M0 0h10v10z', 'M0 0"/><script>alert(1)</script>', 'url(#x)', 'M1,2 L-3.5 4e'] };
    expect(menuIconPaths('generate', set)).toEqual(['M0 0h10v10z']);
  });
});
