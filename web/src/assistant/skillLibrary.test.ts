import { describe, expect, test } from 'vitest';
import { deepCopy } from '../lib/values';
import { emptySkillWorkspace, type SkillWorkspace } from '../skills/documents';
import { SkillWorkspaceStore } from '../skills/store';
import { AssistantConversations, type ConversationServices } from './conversations';
import { appendSessionMessage } from './skillPort';
import { testIds } from './testFixtures';
import { skillStoreView } from './useAssistantDock';

// The shell's rule: a save names the stored revision and stores it plus one.
function shell() {
  let stored: SkillWorkspace = emptySkillWorkspace();
  return {
    stored: () => stored,
    load: async () => deepCopy(stored),
    save: async (payload: SkillWorkspace, expected: number) => {
      if (expected !== stored.revision) throw new Error('SKILL_REVISION_CONFLICT：技能库已在另一处更新，请刷新后重试。');
      stored = { ...deepCopy(payload), revision: expected + 1 };
      return deepCopy(stored);
    },
  };
}

describe('the assistant keeps its conversations in the one skill library store', () => {
  test('a conversation and a skill saved one after the other from the two sides follow the same revisions', async () => {
    const disk = shell();
    const store = new SkillWorkspaceStore(disk);
    await store.load();
    const view = skillStoreView(store);
    const root = { projectId: 'p1', projectName: '春季', currentView: 'canvas', nodes: [], edges: [], standards: [], models: [], canCreateProject: true, canCommitGraph: true, hasCanvasServices: true };
    const services = {
      getWorkspace: view.get,
      update: view.update,
      root: () => root,
      newId: testIds,
      now: () => '2026-03-01T08:00:00.000Z',
      notify: () => {},
    } as unknown as ConversationServices;
    const conversations = new AssistantConversations(services);
    conversations.open();
    const shown = conversations.shown!;
    await conversations.saveSession(appendSessionMessage(shown, 'user', '整理画布', 'm1', '2026-03-01T08:00:00.000Z'));
    // The skills page edits the library in between.
    await store.update((w) => ({ ...w, skills: [] }));
    await conversations.saveSession(appendSessionMessage(conversations.shown!, 'assistant', '好的', 'm2', '2026-03-01T08:00:01.000Z'));
    expect(disk.stored().revision).toBe(3);
    expect(disk.stored().sessions.map((s) => s.messages.map((m) => m.content))).toEqual([['整理画布', '好的']]);
    expect(store.getSnapshot().error).toBe('');
  });

  test('before the library is loaded a conversation is not saved, and the store is left alone', async () => {
    const disk = shell();
    const view = skillStoreView(new SkillWorkspaceStore(disk));
    expect(view.get()).toBeNull();
    await expect(view.update((w) => w)).rejects.toThrow('技能工作区尚未加载，已阻止保存');
    expect(disk.stored().revision).toBe(0);
  });
});
