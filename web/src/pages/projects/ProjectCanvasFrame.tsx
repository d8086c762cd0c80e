// The pieces of a project's frame that stay up while its canvas shows (the
// bar above it, the conflict notice, the mount); apart from the projects
// list so the start of the interface loads without that page.
import { useEffect, useState, useSyncExternalStore, type FormEvent, type ReactNode } from 'react';
import { Button, Spinner } from '../../components/Button';
import { checkProjectName, MAX_NAME, type ProjectsController } from '../../app/projects/projects';
import type { ProjectRunner, SaveState } from '../../app/projects/runner';
const limitChars = (value: string) => [...value].slice(0, MAX_NAME).join('');

/** The name form of create and rename: trimmed, at most 80 characters; a failing submit keeps it open. */
export function ProjectNameForm({
  initial = '',
  submitLabel,
  onSubmit,
  onCancel,
  label = '项目名称',
}: {
  initial?: string;
  submitLabel: string;
  onSubmit: (name: string) => Promise<void>;
  onCancel?: () => void;
  label?: string;
}) {
  const [name, setName] = useState(initial);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const submit = async (event: FormEvent) => {
    event.preventDefault();
    const checked = checkProjectName(name);
    if ('error' in checked) {
      setError(checked.error);
      return;
    }
    setBusy(true);
    setError('');
    try {
      await onSubmit(checked.name);
    } catch {
      // The root has shown the failure; the form stays open.
    } finally {
      setBusy(false);
    }
  };
  return (
    <form className="project-name-form" onSubmit={(e) => void submit(e)}>
      <input aria-label={label} value={name} autoFocus onChange={(e) => setName(limitChars(e.target.value))} disabled={busy} />
      {error ? (
        <p className="project-name-error" role="alert">
          {error}
        </p>
      ) : null}
      <Button type="submit" disabled={busy}>
        {busy ? '正在保存…' : submitLabel}
      </Button>
      {onCancel ? (
        <Button kind="ghost" onClick={onCancel} disabled={busy}>
          取消
        </Button>
      ) : null}
    </form>
  );
}

/** The status line of a waiting project operation. */
export function ProjectOperationStatus({ projects }: { projects: ProjectsController }) {
  const view = useSyncExternalStore(projects.subscribe, projects.getState);
  if (!view.operation) return null;
  return (
    <div className="project-operation-status" role="status">
      <Spinner />
      <span>{view.operation.label}…</span>
      <Button kind="ghost" onClick={() => projects.operations.cancel()}>
        取消等待
      </Button>
    </div>
  );
}

const SETTLE_UNSAVED_MS = 400;

/** The bar above the canvas: back to the list, the project's name and its save state. */
export function ProjectCanvasFrame({ projects, name, saveState }: { projects: ProjectsController; name: string; saveState: SaveState }) {
  const runner = projects.current();
  const unsaved = runner?.hasUnsavedEdits === true;
  const changes = runner?.getSnapshot();
  // Edited back to the saved content: said saved once the texts were compared, off the edit's own frame.
  useEffect(() => {
    if (!runner || !unsaved || saveState !== 'saved') return;
    const timer = setTimeout(runner.settleUnsaved, SETTLE_UNSAVED_MS);
    return () => clearTimeout(timer);
  }, [runner, unsaved, saveState, changes]);
  // Never "saved" before the save: a save under way or edits only in memory say so.
  const shown: 'error' | 'saving' | 'unsaved' | 'saved' = saveState === 'error' ? 'error' : saveState === 'saving' ? 'saving' : unsaved ? 'unsaved' : 'saved';
  const state = { error: '保存失败', saving: '正在保存…', unsaved: '有未保存的修改', saved: '已保存到本机' }[shown];
  return (
    <div className="project-canvas-frame">
      <Button kind="ghost" icon="back" aria-label="返回项目列表" onClick={() => void projects.leaveCanvas()}>
        项目
      </Button>
      <strong className="project-canvas-name">{name}</strong>
      <span className="project-save-state" data-state={shown}>
        {state}
      </span>
      <ProjectOperationStatus projects={projects} />
    </div>
  );
}

/** A plain view of the canvas's nodes, until the canvas editor shows it. */
export function ReadOnlyCanvas({ runner }: { runner: ProjectRunner }) {
  return (
    <section className="project-readonly-canvas" aria-label="画布节点">
      {runner.nodes.length === 0 ? (
        <p>画布暂无节点</p>
      ) : (
        <ul>
          {runner.nodes.map((node) => (
            <li key={node.id} data-node-id={node.id} data-node-type={node.type}>
              <strong>{node.type}</strong> {typeof node.data.prompt === 'string' ? node.data.prompt : typeof node.data.text === 'string' ? node.data.text : ''}
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

/** `active`: the canvas is the page shown; a hidden canvas stays mounted with its state. */
export type CanvasView = (props: { runner: ProjectRunner; active?: boolean }) => ReactNode;


/**
 * One runner's canvas: re-renders on its changes and resumes its workflow
 * once. `view` is the canvas page; the read-only list stands in until it lands.
 */
export function ProjectCanvasMount({ runner, view: View = ReadOnlyCanvas, active = true }: { runner: ProjectRunner; view?: CanvasView; active?: boolean }) {
  useSyncExternalStore(runner.subscribe, runner.getSnapshot);
  useEffect(() => {
    runner.workflow?.resume?.();
  }, [runner]);
  return <View runner={runner} active={active} />;
}

/** A checkpoint that does not merge with the stored project: kept until the user keeps or discards it. */
export function CheckpointConflict({ projects, projectId, message }: { projects: ProjectsController; projectId: string; message: string }) {
  const [busy, setBusy] = useState(false);
  const decide = async (keep: boolean) => {
    setBusy(true);
    try {
      await projects.resolveConflict(projectId, keep);
    } catch (error) {
      projects.reportConflictFailure(error);
    } finally {
      setBusy(false);
    }
  };
  return (
    <div className="project-checkpoint-conflict" role="alert">
      <strong>未保存的恢复记录与项目内容冲突</strong>
      <p>{message}</p>
      <p>保留：恢复记录中的修改写入项目（冲突处以恢复记录为准）；放弃：删除恢复记录，保持项目现状。</p>
      <Button kind="secondary" disabled={busy} onClick={() => void decide(true)}>
        保留恢复记录
      </Button>
      <Button kind="ghost" disabled={busy} onClick={() => void decide(false)}>
        放弃恢复记录
      </Button>
    </div>
  );
}
