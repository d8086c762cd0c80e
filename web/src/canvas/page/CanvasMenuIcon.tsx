// The node kinds' icons in the create menu, drawn from the interface's icon
// set. Only path data made of path commands and numbers reaches the markup.

import { ICON_PATHS, type IconName } from '../../components/icons';
import './CanvasMenuIcon.css';

const KIND_ICONS: Readonly<Record<string, IconName>> = {
  generate: 'photoPlus',
  image: 'photoPlus',
  video: 'video',
  text: 'file',
  standard: 'clipboard',
  helpwrite: 'edit',
  skill: 'bulb',
  folder: 'folder',
  delivery: 'folder',
  materials: 'folder',
  model3d: 'category',
  group: 'category',
  import: 'upload',
};

const PATH_DATA = /^[MmLlHhVvCcSsQqTtAaZz0-9+\-.,\s]+$/;

/** The icon of a node kind ("import" for the import entry); an unknown kind has the generate node's. */
export function menuIconPaths(kind: string, set: Readonly<Record<string, readonly string[]>> = ICON_PATHS): string[] {
  const paths = set[KIND_ICONS[kind] ?? KIND_ICONS.generate!] ?? [];
  return paths.filter((d) => PATH_DATA.test(d));
}

export function CanvasMenuIcon({ kind, viewBox = '0 0 1024 1024' }: { kind: string; viewBox?: string }) {
  return (
    <svg className="canvas-menu__icon" viewBox={viewBox} width={16} height={16} fill="currentColor" aria-hidden="true" focusable="false">
      {menuIconPaths(kind).map((d, i) => (
        <path key={i} d={d} />
      ))}
    </svg>
  );
}
