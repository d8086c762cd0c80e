import { useEffect, useMemo, useSyncExternalStore } from 'react';
import type { AppServices } from '../../app/services';
import { browserUuid } from '../../lib/services';
import type { DialogFilter } from '../../platform/types';
import { StandardsEditor } from './editor';
import type { StandardCommands } from './ports';
import { standardUsageCounts, type StandardRecord } from './records';
import { normalizeFolders, type StandardFolder } from './folders';
import { StandardsPage } from './StandardsPage';

const FILTERS: Record<string, DialogFilter> = {
  single: { name: 'Lumidra 单条规范', extensions: ['lumidra-standard'] },
  pack: { name: 'Lumidra 规范包', extensions: ['lumidra-standard-pack'] },
};

/** Binds the standards page to the workspace, the shell's commands and the native dialogs. */
export function StandardsRoute({ services, commands, assistant }: { services: AppServices; commands: StandardCommands; assistant: boolean }) {
  const { workspace, platform, notifications, editors, clock } = services;
  const view = useSyncExternalStore(workspace.subscribe, workspace.getState);
  const assistantRef = useMemo(() => ({ on: assistant }), []);
  assistantRef.on = assistant;

  const editor = useMemo(
    () =>
      new StandardsEditor({
        commands,
        read: () => workspace.getState().held?.standards ?? [],
        change: (list) => workspace.update({ standards: list }),
        persist: (list) => workspace.saveStandards(list),
        readFolders: () => normalizeFolders(workspace.getState().held?.standardFolders),
        changeFolders: (list) => {
          // Keys of a stored folder this page does not know are kept.
          const stored = new Map((workspace.getState().held?.standardFolders ?? []).map((f) => [f.id, f]));
          workspace.update({ standardFolders: list.map((f) => ({ ...(stored.get(f.id) ?? {}), ...f })) });
        },
        openImages: () => platform.dialogs.open({ multiple: true, filters: [{ name: '图片', extensions: ['png', 'jpg', 'jpeg', 'webp'] }] }),
        notify: (kind, text) => notifications.add({ kind, text }),
        confirm: (text, options) => platform.dialogs.confirm(text, options),
        openFile: async () =>
          (await platform.dialogs.open({ multiple: false, filters: [{ name: 'Lumidra 规范', extensions: ['lumidra-standard', 'lumidra-standard-pack'] }] }))?.[0] ??
          null,
        saveFile: (defaultPath, kind) => platform.dialogs.save({ defaultPath, filters: [FILTERS[kind]!] }),
        uuid: () => browserUuid.v4(),
        clock,
        now: () => new Date(clock.now()).toISOString(),
        assistant: () => assistantRef.on,
      }),
    [workspace, platform, notifications, clock, commands, assistantRef],
  );

  useEffect(() => {
    const unregister = editors.register(() => editor.flushAll());
    return () => {
      unregister();
      editor.dispose();
    };
  }, [editor, editors]);

  const standards: readonly StandardRecord[] = view.held?.standards ?? [];
  const storedFolders = view.held?.standardFolders;
  const folders: readonly StandardFolder[] = useMemo(() => normalizeFolders(storedFolders), [storedFolders]);
  const history = view.held?.history;
  const usage = useMemo(() => standardUsageCounts(standards, history ?? []), [standards, history]);
  return (
    <StandardsPage
      editor={editor}
      standards={standards}
      folders={folders}
      usage={usage}
      assistant={assistant}
      drops={services.drops}
      toAssetUrl={(path) => platform.toAssetUrl(path)}
    />
  );
}
