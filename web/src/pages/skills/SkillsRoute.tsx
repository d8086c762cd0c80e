import { useState, useSyncExternalStore } from 'react';
import type { AppServices } from '../../app/services';
import { Button, Spinner } from '../../components/Button';
import { enabledModels } from '../../components/catalog';
import { browserUuid } from '../../lib/services';
import { isObject } from '../../lib/values';
import type { SkillRecord } from '../../skills/documents';
import { exportSkillJson, exportSkillText } from '../../skills/fileFormats';
import { exportFileName, exportsJson, standardsText } from '../../skills/library';
import { useSkillWorkspace } from '../../skills/useSkillWorkspace';
import { addSkill } from '../../app/projects/skillRunners';
import { messageOf } from '../../platform/errors';
import { SkillsPage } from './SkillsPage';
import type { SkillTestOutcome } from './SkillTestPanel';
import type { SkillAssistantServices } from './SkillAssistant';
import type { AttachmentImage, AttachmentText } from '../../assistant/attachments';

/** Binds the skills page to the skill store, the shell's commands and the native dialogs. */
export function SkillsRoute({ services }: { services: AppServices }) {
  const { platform, client, controller, notifications, clock } = services;
  const store = useSkillWorkspace(services.skills);
  const held = useSyncExternalStore(services.workspace.subscribe, services.workspace.getState).held;
  const [selectedId, setSelectedId] = useState('');
  const openProjectId = useSyncExternalStore(services.projects.subscribe, () => services.projects.getState().currentId);
  const standards = held?.standards ?? [];
  const now = () => new Date(clock.now()).toISOString();

  if (!store.workspace) {
    return (
      <section className="skills-page skills-loading" aria-label="技能管理">
        {store.error ? (
          <>
            <p role="alert">{store.error}</p>
            <Button kind="secondary" onClick={() => void store.retry()}>
              重新加载
            </Button>
          </>
        ) : (
          <p role="status">
            <Spinner /> 正在加载技能管理…
          </p>
        )}
      </section>
    );
  }

  const exportSkill = async (skill: SkillRecord) => {
    const target = await platform.dialogs.save({
      title: '导出技能',
      defaultPath: exportFileName(skill.draft.name),
      filters: [
        { name: '技能文档（SKILL.md）', extensions: ['md'] },
        { name: 'Lumidra 技能包（含规范关联）', extensions: ['json'] },
      ],
    });
    if (!target) return;
    await client.exportSkillPackage(exportsJson(target) ? exportSkillJson(skill) : exportSkillText(skill), target);
    notifications.add({ kind: 'success', text: '技能已导出。' });
  };

  const testSkill = async (skill: SkillRecord, brief: string): Promise<SkillTestOutcome> => {
    const content = [brief, standardsText(skill.draft.standardIds, standards)].filter((part) => part.trim()).join('\n\n');
    const models = ['image', 'video'].flatMap((type) => enabledModels(controller.getState().catalog, type));
    try {
      const reply = await client.assistantChat({
        requestId: browserUuid.v4(),
        mode: 'plan',
        skill: skill.draft,
        messages: [{ role: 'user', content }],
        context: { availableModels: models.map((m) => ({ id: m.id, mediaType: m.mediaType ?? 'image', name: m.name })) },
      });
      const answer = isObject(reply) ? reply : {};
      return { content: typeof answer.content === 'string' ? answer.content : '', plan: isObject(answer.plan) ? (answer.plan as SkillTestOutcome['plan']) : null };
    } finally {
      void controller.refreshBalance();
    }
  };

  const useSkill = (skill: SkillRecord) => {
    addSkill(services, skill).then(
      () => controller.setPage('canvas'),
      (error: unknown) => notifications.add({ kind: 'info', text: messageOf(error) }),
    );
  };

  const invoke = (command: string, args: Record<string, unknown>) => platform.invoke(command, args);
  const chat = (payload: Record<string, unknown>, images: string[], onEvent?: (event: unknown) => void) => client.assistantChat(payload, images, onEvent);
  const assistant: SkillAssistantServices = {
    onRequest: async (payload, images, onEvent) => {
      try {
        return await chat(payload, images, onEvent);
      } finally {
        void controller.refreshBalance();
      }
    },
    attachments: {
      readText: (path) => invoke('read_assistant_attachment_text', { path, purpose: 'assistant' }) as Promise<AttachmentText>,
      copyImages: async (turnId, paths) => {
        const reply = (await invoke('copy_assistant_attachment_images', { turnId, paths })) as unknown;
        return (Array.isArray(reply) ? reply : ((reply as { items?: unknown[] })?.items ?? [])) as AttachmentImage[];
      },
      chat,
      deleteTurn: async (turnId) => void (await invoke('delete_assistant_attachment_turn', { turnId })),
    },
    newId: () => browserUuid.v4(),
    isoNow: now,
    setTimer: (fn, ms) => {
      const id = setTimeout(fn, ms);
      return () => clearTimeout(id);
    },
    prefs: services.prefs,
    dialogs: platform.dialogs,
    drops: services.drops,
  };

  const readDroppedFile = async (path: string): Promise<string> => {
    const reply = await client.readAssistantAttachmentText(path, 'skill');
    const read = isObject(reply) ? reply : {};
    if (read.status !== 'ready' || read.truncated) throw new Error(typeof read.reason === 'string' && read.reason ? read.reason : '文件未完整读取');
    return typeof read.text === 'string' ? read.text : '';
  };

  return (
    <SkillsPage
      workspace={store.workspace}
      onUpdate={store.update}
      standards={standards}
      selectedId={selectedId}
      onSelectedIdChange={setSelectedId}
      saving={store.saving}
      dirty={store.dirty}
      saveError={store.error}
      conflicts={store.conflicts}
      onRetrySave={() => void store.retry().catch(() => undefined)}
      onDismissConflicts={() => services.skills.dismissConflicts()}
      onExportSkill={exportSkill}
      onUseSkill={openProjectId ? useSkill : undefined}
      onTestSkill={testSkill}
      assistant={assistant}
      readDroppedFile={readDroppedFile}
      drops={services.drops}
      now={now}
      uuid={() => browserUuid.v4()}
    />
  );
}
