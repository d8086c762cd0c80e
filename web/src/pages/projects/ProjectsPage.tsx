import { useMemo, useRef, useState, useSyncExternalStore, type ReactNode } from 'react';
import { Button, EmptyState, Spinner } from '../../components/Button';
import type { DropRouter } from '../../components/dropRouter';
import { useDropTarget } from '../../components/useDropTarget';
import type { ProjectsController, ProjectSummary } from '../../app/projects/projects';
import { deletedTime, projectEditedTime } from './format';
import { ProjectNameForm, ProjectOperationStatus } from './ProjectCanvasFrame';

export {
  CheckpointConflict,
  ProjectCanvasFrame,
  ProjectCanvasMount,
  ProjectNameForm,
  ProjectOperationStatus,
  ReadOnlyCanvas,
  type CanvasView,
} from './ProjectCanvasFrame';

function ProjectRow({ project, projects, active }: { project: ProjectSummary; projects: ProjectsController; active: boolean }) {
  const view = projects.getState();
  const [renaming, setRenaming] = useState(false);
  const blocked = projects.protectionOf(project.id);
  const busy = view.busyId !== null;
  const forcing = view.forceDeleting.includes(project.id);
  return (
    <li className="project-row" data-project-id={project.id}>
      {renaming ? (
        <ProjectNameForm
          initial={project.name}
          label="新的项目名称"
          submitLabel="保存名称"
          onSubmit={async (name) => {
            await projects.rename(project.id, name);
            setRenaming(false);
          }}
          onCancel={() => setRenaming(false)}
        />
      ) : (
        <button type="button" className="project-open" aria-label={`打开项目 ${project.name}`} disabled={busy} onClick={() => void projects.open(project.id)}>
          <strong className="project-name">{project.name}</strong>
          <span className="project-time">
            {projectEditedTime(project.updatedAt)}
            {active ? ' · 上次打开' : ''}
          </span>
        </button>
      )}
      <div className="project-row-actions">
        <Button kind="ghost" icon="download" disabled={busy} onClick={() => void projects.exportProject(project.id)}>
          导出
        </Button>
        <Button kind="ghost" icon="edit" disabled={busy || renaming} onClick={() => setRenaming(true)}>
          重命名
        </Button>
        <Button
          kind="ghost"
          icon="archive"
          disabled={busy || blocked !== null}
          title={blocked ?? undefined}
          aria-label={blocked ? `${project.name}：${blocked}` : undefined}
          onClick={() => void projects.trash(project.id)}
        >
          移到回收站
        </Button>
        <Button kind="ghost" icon="close" disabled={forcing} onClick={() => void projects.forceDelete(project.id)}>
          {forcing ? '正在删除…' : '强制删除'}
        </Button>
      </div>
    </li>
  );
}

function TrashPanel({ projects }: { projects: ProjectsController }) {
  const view = projects.getState();
  const busy = view.busyId !== null;
  return (
    <section className="project-trash" aria-label="回收站">
      <h3>回收站</h3>
      <p>恢复会放回项目列表；永久删除无法撤销。</p>
      {view.trashError ? (
        <div role="alert">
          <strong>回收站读取失败</strong>
          <p>{view.trashError}</p>
          <Button kind="secondary" icon="refresh" onClick={() => void projects.loadLists()}>
            重新读取
          </Button>
        </div>
      ) : view.trash.length === 0 ? (
        <p className="project-trash-empty">回收站为空</p>
      ) : (
        <ul className="project-list">
          {view.trash.map((item) => {
            const blocked = projects.protectionOf(item.id);
            const forcing = view.forceDeleting.includes(item.id);
            return (
              <li key={item.id} className="project-row">
                <span className="project-name">{item.name}</span>
                <span className="project-time">{deletedTime(item.deletedAt)}</span>
                <div className="project-row-actions">
                  <Button kind="ghost" disabled={busy} onClick={() => void projects.restore(item.id)}>
                    恢复项目
                  </Button>
                  <Button kind="ghost" disabled={busy || blocked !== null} title={blocked ?? undefined} onClick={() => void projects.deletePermanently(item.id)}>
                    永久删除
                  </Button>
                  <Button kind="ghost" disabled={forcing} onClick={() => void projects.forceDelete(item.id)}>
                    {forcing ? '正在删除…' : '强制删除'}
                  </Button>
                </div>
              </li>
            );
          })}
        </ul>
      )}
    </section>
  );
}

export function ProjectsPage({ projects, drops }: { projects: ProjectsController; drops?: DropRouter }) {
  const view = useSyncExternalStore(projects.subscribe, projects.getState);
  const [creating, setCreating] = useState(false);
  const [trashOpen, setTrashOpen] = useState(false);
  const [query, setQuery] = useState('');
  const [dragging, setDragging] = useState(false);
  const host = useRef<HTMLElement | null>(null);
  useDropTarget(
    drops,
    (event) => {
      setDragging(event.type === 'enter' || event.type === 'over');
      if (event.type === 'drop') projects.drop(event.paths);
    },
    { pageHost: host },
  );

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? view.projects.filter((p) => p.name.toLowerCase().includes(q)) : view.projects;
  }, [view.projects, query]);

  let list: ReactNode;
  if (view.listState === 'loading' && view.projects.length === 0) {
    list = (
      <div className="project-loading" role="status">
        <Spinner /> 正在读取本地项目
      </div>
    );
  } else if (view.listState === 'error') {
    list = (
      <div className="project-list-error" role="alert">
        <strong>项目列表读取失败</strong>
        <p>{view.listError}</p>
        <Button kind="secondary" icon="refresh" onClick={() => void projects.loadLists()}>
          重新读取
        </Button>
      </div>
    );
  } else if (view.projects.length === 0) {
    list = (
      <EmptyState
        icon="nodes"
        title="从第一个本地项目开始"
        text="画布节点、位置和生成任务会持续保存在这台电脑上。"
        action={
          <Button icon="plus" onClick={() => setCreating(true)}>
            新建项目
          </Button>
        }
      />
    );
  } else if (shown.length === 0) {
    list = <p className="project-no-match">没有匹配的项目，请更换搜索词。</p>;
  } else {
    list = (
      <ul className="project-list">
        {shown.map((p) => (
          <ProjectRow key={p.id} project={p} projects={projects} active={p.id === view.activeProjectId} />
        ))}
      </ul>
    );
  }

  return (
    <section className="projects-page" ref={host}>
      {dragging ? <div className="project-drop-overlay">松开以导入项目 / 工作流备份</div> : null}
      {view.dropMessage ? <p className="project-drop-message">{view.dropMessage}</p> : null}
      <ProjectOperationStatus projects={projects} />
      {view.busyId === 'import' ? (
        <div className="project-operation-status" role="status">
          <Spinner />
          <span>正在导入项目…</span>
        </div>
      ) : null}
      <header className="projects-header">
        <h2>本地项目</h2>
        <div className="projects-header-actions">
          <Button kind="secondary" icon="archive" onClick={() => setTrashOpen((open) => !open)}>
            {`回收站${view.trash.length > 0 ? ` (${view.trash.length})` : ''}`}
          </Button>
          <Button kind="secondary" icon="upload" disabled={view.busyId !== null} onClick={() => void projects.importBundle()}>
            导入备份
          </Button>
          {creating ? null : (
            <Button icon="plus" onClick={() => setCreating(true)}>
              新建项目
            </Button>
          )}
        </div>
      </header>
      {view.pendingDeletionIds.length > 0 ? (
        <div className="project-pending-deletions" role="alert">
          <strong>有 {view.pendingDeletionIds.length} 个已删除项目的文件待清理</strong>
          <p>项目已移除，不会恢复或继续运行。关闭占用文件的程序后可重试。</p>
          {view.pendingDeletionIds.map((id) => (
            <Button key={id} kind="secondary" disabled={view.forceDeleting.includes(id)} onClick={() => void projects.forceDelete(id, false)}>
              {view.forceDeleting.includes(id) ? '正在清理…' : `清理残留 · ${id.slice(0, 8)}`}
            </Button>
          ))}
        </div>
      ) : null}
      {view.projects.length > 0 ? (
        <div className="projects-search">
          <input aria-label="搜索项目" placeholder="搜索项目名称" value={query} onChange={(e) => setQuery(e.target.value)} />
          <span>{view.projects.length} 个项目</span>
          {query ? (
            <Button kind="ghost" onClick={() => setQuery('')}>
              清除搜索
            </Button>
          ) : null}
        </div>
      ) : null}
      {creating ? (
        <section className="project-create" aria-label="建立一个空白画布">
          <h3>建立一个空白画布</h3>
          <p>项目创建后会立即写入本地项目库。</p>
          <ProjectNameForm
            submitLabel="创建并打开"
            onSubmit={async (name) => {
              await projects.create(name);
              setCreating(false);
            }}
            onCancel={() => setCreating(false)}
          />
        </section>
      ) : null}
      {trashOpen ? <TrashPanel projects={projects} /> : null}
      {list}
    </section>
  );
}
