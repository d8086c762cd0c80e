import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { FloatingPanel, useFloatingPanel } from '../components/FloatingPanel';
import { Icon } from '../components/Icon';
import { balanceText } from '../components/format';
import type { Preferences } from '../lib/services';
import type { WindowOps } from '../platform/types';
import type { AssistantDock } from '../assistant/dock';
import { INTERFACE_VERSION } from '../lib/version';
import { appPages, pageShortcut, pageTitle, type PageId } from './pages';
import {
  clampSidebarWidth,
  readSidebarCollapsed,
  readSidebarWidth,
  SIDEBAR_COLLAPSED_KEY,
  SIDEBAR_WIDTH_KEY,
} from './sidebar';
import logoUrl from '../assets/lumidra-logo.png';

export const ASSISTANT_DOCK_KEY = 'lumidra.assistant.project.v1';

export interface PageFrameProps {
  page: PageId | 'canvas';
  onPage: (page: PageId) => void;
  /** Pages whose Part is built; the others are not in the rail. */
  availablePages: readonly PageId[];
  settingsDirty: boolean;
  balance: number | null;
  balanceError: boolean;
  windowOps: WindowOps;
  prefs: Preferences;
  onHelp?: () => void;
  assistant?: AssistantDock;
  banner?: ReactNode;
  children: ReactNode;
}

export function PageFrame(props: PageFrameProps) {
  const { page, onPage, availablePages, windowOps, prefs } = props;
  const [collapsed, setCollapsed] = useState(() => readSidebarCollapsed(prefs));
  const [width, setWidth] = useState(() => readSidebarWidth(prefs));
  const [maximized, setMaximized] = useState(false);
  const [showAllSessions, setShowAllSessions] = useState(false);
  const shellRef = useRef<HTMLDivElement>(null);
  const drag = useRef<{ startWidth: number; current: number } | null>(null);

  const current = page === 'canvas' ? 'projects' : page;
  const visiblePages = appPages.filter((p) => availablePages.includes(p.id));

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const index = pageShortcut(event);
      if (index === null) return;
      const target = appPages[index];
      event.preventDefault();
      if (target && availablePages.includes(target.id)) onPage(target.id);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onPage, availablePages]);

  useEffect(() => {
    let alive = true;
    let unlisten: (() => void) | null = null;
    const read = () =>
      windowOps
        .isMaximized()
        .then((value) => alive && setMaximized(value))
        .catch(() => undefined);
    void read();
    windowOps
      .onResized(() => void read())
      .then((stop) => {
        if (alive) unlisten = stop;
        else stop();
      })
      .catch(() => undefined);
    return () => {
      alive = false;
      unlisten?.();
    };
  }, [windowOps]);

  const toggleCollapsed = () => {
    setCollapsed((was) => {
      const next = !was;
      prefs.set(SIDEBAR_COLLAPSED_KEY, next ? '1' : '0');
      return next;
    });
  };

  const endDrag = useCallback(
    (keep: boolean) => {
      const state = drag.current;
      if (!state) return;
      drag.current = null;
      document.body.classList.remove('is-resizing-sidebar');
      if (keep) {
        setWidth(state.current);
        prefs.set(SIDEBAR_WIDTH_KEY, String(state.current));
      } else {
        setWidth(state.startWidth);
      }
    },
    [prefs],
  );

  useEffect(() => {
    const move = (event: PointerEvent) => {
      const state = drag.current;
      if (!state) return;
      const left = shellRef.current?.getBoundingClientRect().left ?? 0;
      state.current = clampSidebarWidth(event.clientX - left);
      setWidth(state.current);
    };
    const up = () => endDrag(true);
    const blur = () => endDrag(true);
    const key = (event: KeyboardEvent) => {
      if (event.key === 'Escape' && drag.current) endDrag(false);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
    window.addEventListener('blur', blur);
    window.addEventListener('keydown', key);
    return () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      window.removeEventListener('blur', blur);
      window.removeEventListener('keydown', key);
    };
  }, [endDrag]);

  const ignore = (run: () => Promise<void>) => () => void run().catch(() => undefined);
  const assistant = props.assistant;
  const assistantOpen = assistant?.open === true;
  const sessions = assistant?.sessions ?? [];
  const shownSessions = showAllSessions ? sessions : sessions.slice(0, 3);
  const openAssistant = assistant?.onOpen;
  const dockPanel = useFloatingPanel(ASSISTANT_DOCK_KEY, assistantOpen, prefs);
  // The dock mounts at the first opening and then stays, only hidden, so the
  // conversation keeps its state while the assistant is closed.
  const [dockMounted, setDockMounted] = useState(assistantOpen);
  if (assistantOpen && !dockMounted) setDockMounted(true);
  const lastDock = useRef<{ content: ReactNode; title: ReactNode }>({ content: null, title: '智能助手' });
  const dockContent = assistant?.content ?? lastDock.current.content;
  const dockTitle = assistant?.title ?? lastDock.current.title;
  useEffect(() => {
    lastDock.current = { content: dockContent, title: dockTitle };
  });

  return (
    <div
      ref={shellRef}
      className={`app-shell${collapsed ? ' is-collapsed' : ''}`}
      style={{ ['--sidebar-width' as string]: `${width}px` }}
    >
      <a className="skip-link" href="#main-content">
        跳到主要内容
      </a>
      <header className="topbar" data-drag-region="true">
        <div className="topbar-brand" data-drag-region="true">
          <img className="topbar-logo" src={logoUrl} alt="Lumidra" width={72} height={24} draggable={false} />
          <span className="topbar-name">绘枢 · Lumidra</span>
        </div>
        <div className="window-controls" data-drag-region="false">
          <button type="button" className="window-control" aria-label="最小化" title="最小化" onClick={ignore(windowOps.minimize)}>
            <Icon name="minus" size={12} />
          </button>
          <button
            type="button"
            className="window-control"
            aria-label={maximized ? '还原' : '最大化'}
            title={maximized ? '还原' : '最大化'}
            onClick={ignore(async () => {
              await windowOps.toggleMaximize();
              setMaximized(await windowOps.isMaximized());
            })}
          >
            <Icon name={maximized ? 'restore' : 'maximize'} size={12} />
          </button>
          <button type="button" className="window-control close" aria-label="关闭" title="关闭" onClick={ignore(windowOps.close)}>
            <Icon name="close" size={12} />
          </button>
        </div>
      </header>
      {props.banner}
      <aside className="sidebar" aria-label="侧边栏">
        <div className="sidebar-head">
          <div className="sidebar-brand">
            <span className="sidebar-name">绘枢 · Lumidra</span>
            <span className="sidebar-version">v{INTERFACE_VERSION}</span>
          </div>
          <button
            type="button"
            className="sidebar-toggle"
            aria-label={collapsed ? '展开侧边栏' : '收起侧边栏'}
            title={collapsed ? '展开侧边栏' : '收起侧边栏'}
            onClick={toggleCollapsed}
          >
            <Icon name={collapsed ? 'panel-open' : 'panel-close'} />
          </button>
          {!collapsed && props.onHelp ? (
            <button type="button" className="sidebar-help" aria-label="帮助" title="帮助" onClick={props.onHelp}>
              <Icon name="help" />
            </button>
          ) : null}
        </div>
        <nav className="sidebar-nav" aria-label="主导航">
          {visiblePages.map((p) => {
            const index = appPages.indexOf(p);
            const active = p.id === current;
            return (
              <button
                key={p.id}
                type="button"
                className={`sidebar-item${active ? ' active' : ''}`}
                title={pageTitle(p, index)}
                aria-current={active ? 'page' : undefined}
                data-page={p.id}
                onClick={() => onPage(p.id)}
              >
                <Icon name={p.icon} />
                <span className="sidebar-label">{p.label}</span>
                {p.id === 'settings' && props.settingsDirty ? (
                  <span className="sidebar-dirty" aria-label="有未保存更改" title="有未保存更改" />
                ) : null}
              </button>
            );
          })}
        </nav>
        <section className="sidebar-assistant" aria-label="智能助手入口">
          {collapsed ? (
            <button
              type="button"
              className="sidebar-assistant-compact"
              aria-label="打开智能助手"
              title="智能助手（测试功能）"
              aria-pressed={assistantOpen}
              disabled={!openAssistant}
              onClick={() => openAssistant?.()}
            >
              <Icon name="assistant" />
            </button>
          ) : (
            <button
              type="button"
              className="sidebar-assistant-open"
              aria-pressed={assistantOpen}
              disabled={!openAssistant}
              onClick={() => openAssistant?.()}
            >
              <Icon name="assistant" />
              <span>打开助手</span>
              <span className="sidebar-beta" title="测试功能">
                BETA
              </span>
            </button>
          )}
          {!collapsed && sessions.length > 0 ? (
            <div className="sidebar-sessions">
              <h3>最近对话</h3>
              {shownSessions.map((s) => (
                <button
                  key={s.id}
                  type="button"
                  title={`${s.title} · ${s.scopeLabel}`}
                  disabled={!openAssistant}
                  onClick={() => openAssistant?.(s.id)}
                >
                  {s.title}
                </button>
              ))}
              {sessions.length > 3 ? (
                <button type="button" className="sidebar-sessions-toggle" onClick={() => setShowAllSessions((v) => !v)}>
                  {showAllSessions ? '收起' : `查看全部 ${sessions.length} 条`}
                </button>
              ) : null}
            </div>
          ) : null}
        </section>
        {!collapsed ? (
          <div className="sidebar-foot">
            <div className={`balance-card${props.balanceError ? ' has-error' : ''}`} data-testid="balance">
              {balanceText(props.balance, props.balanceError)}
            </div>
          </div>
        ) : null}
      </aside>
      {!collapsed ? (
        <div
          className="sidebar-resizer"
          role="separator"
          aria-orientation="vertical"
          aria-label="拖动调整侧边栏宽度"
          aria-valuemin={200}
          aria-valuemax={460}
          aria-valuenow={width}
          onPointerDown={(event) => {
            if (event.button !== 0) return;
            event.preventDefault();
            drag.current = { startWidth: width, current: width };
            document.body.classList.add('is-resizing-sidebar');
          }}
        />
      ) : null}
      <main id="main-content" tabIndex={-1} className={`page-frame${page === 'canvas' ? ' main-frame--canvas' : ''}`}>
        {props.children}
        {dockMounted ? (
          <FloatingPanel panel={dockPanel} className="app-assistant-dock" title={dockTitle} hidden={!assistantOpen}>
            {dockContent}
          </FloatingPanel>
        ) : null}
      </main>
    </div>
  );
}
