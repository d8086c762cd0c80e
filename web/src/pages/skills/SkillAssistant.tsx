// The skill assistant of the skills page: the assistant panel in skill mode
// over the selected skill's newest conversation, in a floating panel that
// keeps its place. A conversation that was never used stays with the page
// until its first message saves it.
import { useMemo } from 'react';
import { AssistantPanel } from '../../assistant/AssistantPanel';
import type { PanelServices } from '../../assistant/panelModel';
import type { AssistantSession as PanelSession } from '../../assistant/skillPort';
import { FloatingPanel, useFloatingPanel } from '../../components/FloatingPanel';
import { clampPanelRect, defaultPanelRect, type PanelRect } from '../../components/floatingPanel';
import type { DropRouter } from '../../components/dropRouter';
import type { Preferences } from '../../lib/services';
import type { JsonObject } from '../../lib/values';
import type { Dialogs } from '../../platform/types';
import { createSession, type AssistantSession, type SkillRecord } from '../../skills/documents';

export const SKILL_ASSISTANT_KEY = 'lumidra.assistant.skill.v1';

/** What the root gives the skill assistant: the assistant call and the attachment commands. */
export type SkillAssistantServices = Pick<PanelServices, 'onRequest' | 'attachments' | 'newId' | 'isoNow' | 'setTimer' | 'log'> & {
  prefs: Preferences;
  dialogs?: Dialogs;
  drops?: DropRouter | null;
};

export interface SkillAssistantProps {
  skill: SkillRecord;
  sessions: readonly AssistantSession[];
  services: SkillAssistantServices;
  contextBrief: string;
  contextLabel?: string;
  onClearContext?(): void;
  incomingPaths?: string[];
  onSaveSession(session: AssistantSession): Promise<void>;
  onRetrySave(): Promise<void>;
  onApplyDraft(change: JsonObject): Promise<string | void>;
  onClose(): void;
  /** The bottom edge of the page's controls that the window opens below, when the page has such. */
  clearOf?(): number | null;
}

/**
 * The default place moved down to start below `top`, shortened to end 16 px
 * above the bottom; a window too short for the least height moves up as little as it must.
 */
export function panelRectBelow(top: number | null, w: number, h: number): PanelRect {
  const base = defaultPanelRect(w, h);
  if (top === null) return base;
  const y = Math.max(base.y, Math.ceil(top) + 8);
  return clampPanelRect({ ...base, y, height: Math.min(base.height, h - y - 16) }, w, h);
}

/** The newest conversation of the skill, by its last change. */
export function skillSession(sessions: readonly AssistantSession[], skillId: string): AssistantSession | undefined {
  return sessions.filter((s) => s.scope.kind === 'skill' && s.scope.id === skillId).sort((a, b) => (a.updatedAt < b.updatedAt ? 1 : a.updatedAt > b.updatedAt ? -1 : 0))[0];
}

export function SkillAssistant(props: SkillAssistantProps) {
  const { skill, services } = props;
  const panel = useFloatingPanel(SKILL_ASSISTANT_KEY, true, services.prefs, (w, h) => panelRectBelow(props.clearOf?.() ?? null, w, h));
  const fresh = useMemo(
    () => createSession({ kind: 'skill', id: skill.id, label: skill.draft.name }, services.newId(), services.isoNow()),
    // A new conversation per skill, not per edit of its name.
    [skill.id],
  );
  const session = skillSession(props.sessions, skill.id) ?? fresh;
  return (
    <FloatingPanel panel={panel} className="skill-assistant" title="技能助手">
      <AssistantPanel
        mode="skill"
        session={session as unknown as PanelSession}
        scopeLabel={skill.draft.name}
        dialogs={services.dialogs}
        drops={services.drops}
        contextLabel={props.contextLabel}
        onClearContext={props.onClearContext}
        incomingPaths={props.incomingPaths}
        onClose={props.onClose}
        services={{
          onRequest: services.onRequest,
          attachments: services.attachments,
          newId: services.newId,
          isoNow: services.isoNow,
          setTimer: services.setTimer,
          log: services.log,
          onSessionChange: (s) => props.onSaveSession(s as unknown as AssistantSession),
          onRetrySave: props.onRetrySave,
          onApplyDraft: props.onApplyDraft,
          context: () => (props.contextBrief ? { brief: props.contextBrief } : {}),
          referencePaths: () => [],
          skill: () => ({ ...skill.draft }) as unknown as JsonObject,
        }}
      />
    </FloatingPanel>
  );
}
