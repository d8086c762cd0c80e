import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useModel3dRecords } from '../../model3d/Model3dRecordHost';
import { useActiveStore } from '../../app/keptPage';
import type { AppServices } from '../../app/services';
import type { HistoryRecord } from '../../app/workspace/document';
import { ActionMenu, type ActionMenuItem } from '../../components/ActionMenu';
import { EmptyState } from '../../components/Button';
import { ProofingViewer, type ViewerSource } from '../../components/proofing/ProofingViewer';
import { HistoryActions, selectedRecords } from './actions';
import { COMPARE_TITLE, MAX_SELECTED, canvasBlockReason, comparisonSources, projectChoices, projectOptions, selectionNotes, sourceCanvas, toggleSelected, viewerSources, type AddressOf, type CardAction } from './cards';
import { createParameters, locateSource } from './rootLinks';
import { isVideoRecord } from './continuation';
import { openProjectCanvas } from './canvasAdd';
import { HistoryContinuationDialog } from './HistoryContinuationDialog';
import { ReuseDialog } from './ReuseDialog';
import { enabledModels } from '../../components/catalog';
import { HistoryCard, PlaceholderCards } from './HistoryCard';
import { HistoryDetails } from './HistoryDetails';
import { HistoryFilterBar } from './HistoryFilterBar';
import { LearningCard, LearningEntry, LearningPanel, useLearning, type Learning } from './learning/LearningTools';
import { ThumbMemory } from './thumbMemory';
import { spacerProps, useGridWindow } from './useGridWindow';
import { DEFAULT_FILTERS, PAGE_SIZE, filterHistory, nextShownCount, type HistoryChip, type HistoryFilters } from './records';

const CHIPS: { id: HistoryChip; label: string }[] = [
  { id: 'all', label: '全部' },
  { id: 'pending', label: '待回存' },
  { id: 'failed', label: '失败' },
];

/** Card actions this build offers. */
const OFFERED: ReadonlySet<CardAction> = new Set(['reuse', 'details', 'retryDownload', 'retryFolder', 'retryEagle']);

/** Removes records, tombstoning their source tasks so they are never recorded again. */
function removeRecords(services: AppServices, keep: (r: HistoryRecord) => boolean, discardBackup: boolean): void {
  services.workspace.update((held) => {
    const gone = held.history.filter((r) => !keep(r));
    const tombstones = new Set(held.deletedHistoryTaskIds);
    for (const r of gone) if (r.sourceTaskId) tombstones.add(r.sourceTaskId);
    return {
      history: held.history.filter(keep),
      deletedHistoryTaskIds: tombstones,
      ...(discardBackup ? { historyCleanupBackup: [], historyCleanupQueueIds: [], historyCleanupAddedTombstones: [] } : {}),
    };
  });
}

export function createHistoryActions(services: AppServices): HistoryActions {
  const { workspace, client, platform, controller, finalizer, create, project } = services;
  return new HistoryActions({
    client,
    records: () => workspace.getState().held?.history ?? [],
    changeHistory: (change) => workspace.changeHistory(change),
    removeRecords: (keep, discard) => removeRecords(services, keep, discard),
    retryDownload: (record) => finalizer.retryOriginalDownload(record),
    outputDir: () => create.getState().outputDir,
    pickFolder: async (title) => (await platform.dialogs.open({ directory: true, title }))?.[0] ?? null,
    confirm: (text, options) => platform.dialogs.confirm(text, options),
    notify: (kind, text) => controller.notify(kind, text),
    canvas: openProjectCanvas(project, (paths, source) => client.importReferencePaths(paths, source)),
  });
}

/**
 * The grid in the document: the rows near the viewport (a few either side)
 * and spacers for the rest of the cards shown, so layout and hit-testing cost
 * the same however far the list has grown. The column and gap match the
 * grid's style sheet.
 */
const GRID = { minColumn: 220, gap: 12, overscan: 2, below: 190 } as const;
const pageFrame = (el: HTMLElement) => el.closest<HTMLElement>('.page-frame');

/**
 * How the cards offer a choice: the selection mode's "选择" boxes, or another
 * mode of the page (its own label, chosen ids, limit and toggle; `overlay`
 * false shows `footer` in place of the delivery lines and buttons).
 */
export interface CardChoiceMode {
  label: string;
  chosen: readonly string[];
  limit: number;
  onChoose(id: string): void;
  overlay: boolean;
  footer?(record: HistoryRecord): ReactNode;
}

interface GridProps {
  records: readonly HistoryRecord[];
  /** Cards shown (the paging's count). */
  shown: number;
  now: number;
  address: AddressOf;
  generation: number;
  running: ReadonlyMap<string, CardAction>;
  choice: CardChoiceMode | null;
  /** While learning, its own cards (choice mark, brief and standard) stand in. */
  learning: Learning | null;
  toAssetUrl(path: string): string;
  onAction(id: string, action: CardAction): void;
  onView(id: string): void;
}

function HistoryGrid({ records, shown, now, address, generation, running, choice, learning, toAssetUrl, onAction, onView }: GridProps) {
  const [thumbs] = useState(() => new ThumbMemory());
  const count = Math.min(shown, records.length);
  const indexOf = useCallback((id: string) => records.findIndex((r, i) => i < count && r.id === id), [records, count]);
  const form = learning ? 'learning' : choice ? `choice:${choice.label}:${choice.overlay}` : 'cards';
  const grid = useGridWindow({ count, ...GRID, form, keyAttribute: 'data-id', indexOf, scroller: pageFrame });
  const { segments, spacers } = grid.window;
  const spacer = (key: string, height: number | null) => (height === null ? null : <div key={key} className="history-grid-spacer" style={{ height }} {...spacerProps} />);
  const card = (r: HistoryRecord, index: number) => {
    const position = { index, size: records.length };
    if (learning) return <LearningCard key={r.id} learning={learning} record={r} toAssetUrl={toAssetUrl} position={position} />;
    const isChosen = choice !== null && choice.chosen.includes(r.id);
    return (
      <HistoryCard
        key={r.id}
        record={r}
        position={position}
        now={now}
        address={address}
        generation={generation}
        running={running.get(r.id)}
        choiceLabel={choice?.label}
        chosen={isChosen}
        choiceDisabled={choice !== null && !isChosen && choice.chosen.length >= choice.limit}
        onChoose={choice?.onChoose}
        overlay={choice?.overlay ?? true}
        footer={choice?.footer?.(r)}
        offered={OFFERED}
        thumbs={thumbs}
        onAction={onAction}
        onView={onView}
      />
    );
  };
  const rowStyle = grid.rowHeight > 0 ? { ['--history-row-height' as string]: `${grid.rowHeight}px` } : undefined;
  return (
    <div className="history-grid-list" role="list" aria-label="生图记录" data-shown={count}>
      <div ref={grid.ref} className="history-grid is-windowed" role="presentation" style={rowStyle} onFocus={grid.onFocus} onBlur={grid.onBlur}>
        {/* One flat list of keyed children: a card moving between segments keeps its node (and focus). */}
        {segments
          .flatMap((s, i) => [spacer(i === 0 ? 'before' : 'between', spacers[i] ?? null), ...records.slice(s.start, s.end).map((r, k) => card(r, s.start + k))])
          .concat(spacer('after', spacers[spacers.length - 1] ?? null))}
      </div>
    </div>
  );
}

interface ViewerState {
  sources: ViewerSource[];
  compare: boolean;
}

/** A minute's clock: relative times move on without drawing every card each render. */
function useMinute(now: () => number, active: boolean): number {
  const [value, setValue] = useState(now);
  useEffect(() => {
    if (!active) return;
    setValue(now());
    const timer = window.setInterval(() => setValue(now()), 60_000);
    return () => window.clearInterval(timer);
  }, [now, active]);
  return value;
}

/** `active` false: kept mounted but hidden; it does not render again until shown. */
export function HistoryPage({ services, active = true }: { services: AppServices; active?: boolean }) {
  const records3d = useModel3dRecords();
  const { workspace, platform, clock, controller } = services;
  const actions = useMemo(() => createHistoryActions(services), [services]);
  const view = useActiveStore(workspace.subscribe, workspace.getState, active);
  const running = useActiveStore(actions.subscribe, actions.getSnapshot, active);
  const app = useActiveStore(controller.subscribe, controller.getState, active);
  const openProject = useActiveStore(services.project.subscribe, services.project.getSnapshot, active);
  const createState = useActiveStore(services.create.subscribe, services.create.getState, active);
  const records = useMemo(() => view.held?.history ?? [], [view.held?.history]);
  const [query, setQuery] = useState('');
  const [chip, setChip] = useState<HistoryChip>('all');
  const [filters, setFilters] = useState<HistoryFilters>(DEFAULT_FILTERS);
  const [shown, setShown] = useState(PAGE_SIZE);
  const [generation, setGeneration] = useState(0);
  const [selecting, setSelecting] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  const [viewer, setViewer] = useState<ViewerState | null>(null);
  const [detailsId, setDetailsId] = useState<string | null>(null);
  const [firstFrame, setFirstFrame] = useState(true);
  const sentinel = useRef<HTMLDivElement>(null);
  const now = useMinute(clock.now, active);
  const address = useMemo<AddressOf>(() => ({ image: (p) => platform.toAssetUrl(p), video: (p) => platform.toMediaUrl(p) }), [platform]);
  const filtered = useMemo(() => filterHistory(records, query, chip, filters, now), [records, query, chip, filters, now]);
  const visible = useMemo(() => new Set(filtered.map((r) => r.id)), [filtered]);
  const failed = useMemo(() => records.filter((r) => r.status === 'failed').length, [records]);
  const batch = running.batch !== null;
  const openProjectId = openProject?.document.id ?? '';
  const canvasName = openProject?.document.name ?? '';
  const learning = useLearning(services, active);
  const [reuseId, setReuseId] = useState<string | null>(null);
  const [continueId, setContinueId] = useState<string | null>(null);
  const toAssetUrl = useCallback((p: string) => platform.toAssetUrl(p), [platform]);
  const projects = useMemo(() => projectOptions(app.projects.listing, openProjectId || null), [app.projects.listing, openProjectId]);

  // Hidden, the page keeps no dialog open (they are drawn above every page).
  useEffect(() => {
    if (active) return;
    setDetailsId(null);
    setReuseId(null);
    setContinueId(null);
  }, [active]);

  // One frame of stand-ins before the first real grid.
  useEffect(() => {
    const frame = requestAnimationFrame(() => setFirstFrame(false));
    return () => cancelAnimationFrame(frame);
  }, []);

  // A change of what is shown starts over: 12 cards, thumbnails retried, no selection, no comparison.
  const firstFilters = useRef(true);
  useEffect(() => {
    if (firstFilters.current) {
      firstFilters.current = false;
      return;
    }
    setShown(PAGE_SIZE);
    setGeneration((g) => g + 1);
    setSelected([]);
    setViewer((v) => (v?.compare ? null : v));
  }, [query, chip, filters]);

  // More cards once the user scrolls near the end (not on layout alone). The
  // distance is read once a frame, not on every scroll event: each read lays
  // out the page.
  useEffect(() => {
    const frame = sentinel.current?.closest('.page-frame');
    if (!frame || !active) return;
    let pending = 0;
    const check = () => {
      pending = 0;
      const distance = frame.scrollHeight - frame.scrollTop - frame.clientHeight;
      setShown((n) => nextShownCount(n, filtered.length, distance));
    };
    const onScroll = () => {
      if (!pending) pending = requestAnimationFrame(check);
    };
    // A frame that cannot scroll yet would never grow: fill it first. Read at
    // the next frame's start, where the layout is clean, not right after a render.
    let fill = requestAnimationFrame(() => {
      fill = 0;
      if (frame.scrollHeight <= frame.clientHeight) setShown((n) => nextShownCount(n, filtered.length, 0));
    });
    frame.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      frame.removeEventListener('scroll', onScroll);
      cancelAnimationFrame(pending);
      cancelAnimationFrame(fill);
    };
  }, [filtered.length, shown, firstFrame, active]);

  const byId = useCallback((id: string) => workspace.getState().held?.history.find((r) => r.id === id), [workspace]);

  const onAction = useCallback(
    (id: string, action: CardAction) => {
      if (action === 'details') setDetailsId(id);
      else if (action === 'reuse') setReuseId(id);
      else if (action === 'retryDownload') void actions.retryDownload(id);
      else if (action === 'retryFolder') void actions.retryFolder(id);
      else if (action === 'retryEagle') void actions.retryEagle(id);
    },
    [actions],
  );
  const onView = useCallback(
    (id: string) => {
      const record = byId(id);
      const sources = record ? viewerSources(record, address, clock.now()) : [];
      if (sources.length > 0) setViewer({ sources, compare: false });
    },
    [byId, address, clock],
  );
  const onChoose = useCallback((id: string) => setSelected((s) => toggleSelected(s, id, visibleRef.current)), []);
  const visibleRef = useRef(visible);
  visibleRef.current = visible;

  const chosen = useMemo(() => selectedRecords(records, selected), [records, selected]);
  const choice = useMemo<CardChoiceMode | null>(
    () => (selecting ? { label: '选择', chosen: selected, limit: MAX_SELECTED, onChoose, overlay: true } : null),
    [selecting, selected, onChoose],
  );
  const compareSources = useMemo(() => comparisonSources(chosen, address, now), [chosen, address, now]);
  const canCompare = compareSources.length >= 2;

  const closeSelection = () => {
    setSelecting(false);
    setSelected([]);
  };
  const clearAll = async () => {
    if (await actions.clearAll()) {
      setDetailsId(null);
      setViewer(null);
      closeSelection();
      learning.controller.end();
    }
  };

  const manage: ActionMenuItem[] = [
    ...(failed > 0 ? [{ label: `清除失败案例（${failed}）`, action: () => void actions.clearFailed() }] : []),
    { label: `清除全部历史（${records.length}）`, danger: true, disabled: records.length === 0, action: () => void clearAll() },
  ];
  const details = detailsId ? records.find((r) => r.id === detailsId) : undefined;
  const canvasBlock = canvasBlockReason(chosen, openProjectId !== '', running.batch === 'canvas');
  const notes = selecting ? selectionNotes(chosen, selected.length > 0 ? canvasBlock : '') : [];
  const reuseRecord = reuseId ? records.find((r) => r.id === reuseId) : undefined;
  const continueRecord = continueId ? records.find((r) => r.id === continueId) : undefined;
  const source = details ? sourceCanvas(details, view.held?.projectTasks ?? []) : null;
  const continueVideo = continueRecord ? isVideoRecord(continueRecord) : false;
  const continueModels = useMemo(() => enabledModels(app.catalog, continueVideo ? 'video' : 'image'), [app.catalog, continueVideo]);

  return (
    <section className="history-page" aria-label="生图历史">
      <div className="history-toolbar">
        <input
          type="search"
          className="text-input"
          aria-label="搜索历史作品"
          placeholder="搜索需求、提示词或规范"
          value={query}
          disabled={batch}
          onChange={(e) => setQuery(e.target.value)}
        />
        {learning.on ? null : (
          <>
            <button type="button" className="button secondary" onClick={() => records3d.open()}>
              3D 白模
            </button>
            <button type="button" className="button secondary" disabled={records.length === 0 || selecting} onClick={() => setSelecting(true)}>
              选择方案
            </button>
          </>
        )}
        <LearningEntry learning={learning} onEnter={closeSelection} />
        {learning.on ? null : (
          <ActionMenu label="管理历史" items={manage}>
            管理历史
          </ActionMenu>
        )}
      </div>
      <div className="segmented history-chips" role="group" aria-label="历史状态">
        {CHIPS.map((c) => (
          <button key={c.id} type="button" aria-pressed={chip === c.id} disabled={batch} onClick={() => setChip(c.id)}>
            {c.label}
          </button>
        ))}
      </div>
      <HistoryFilterBar filters={filters} onChange={setFilters} projects={projects} openProjectId={openProjectId} disabled={batch || learning.analyzing} />
      <LearningPanel learning={learning} />
      {selecting && !learning.on ? (
        <div className="history-selection-bar" role="toolbar" aria-label="已选方案">
          <span>{`已选 ${selected.length} / ${MAX_SELECTED}`}</span>
          <button
            type="button"
            className="button secondary"
            disabled={!canCompare}
            title={canCompare ? COMPARE_TITLE.ready : COMPARE_TITLE.blocked}
            onClick={() => setViewer({ sources: compareSources, compare: true })}
          >
            比较方案
          </button>
          <button type="button" className="button secondary" disabled={selected.length === 0} onClick={() => void actions.setShortlisted(selected, true)}>
            标记入选
          </button>
          <button type="button" className="button secondary" disabled={selected.length === 0} onClick={() => void actions.setShortlisted(selected, false)}>
            取消入选
          </button>
          <button type="button" className="button secondary" disabled={selected.length === 0 || batch} aria-busy={batch || undefined} onClick={() => void actions.exportRecords(chosen.map((r) => r.id))}>
            {running.batch === 'export' ? '正在导出…' : '批量导出'}
          </button>
          <button
            type="button"
            className="button secondary"
            disabled={selected.length === 0 || canvasBlock !== '' || batch}
            aria-busy={running.batch === 'canvas' || undefined}
            title={canvasBlock || '为选中的每张图片建立素材节点'}
            onClick={() => void actions.addToCanvas(chosen.map((r) => r.id))}
          >
            {running.batch === 'canvas' ? '正在加入…' : '加入当前画布'}
          </button>
          <button type="button" className="button ghost" onClick={closeSelection}>
            取消选择
          </button>
          {notes.map((n) => (
            <p key={n} className="history-selection-note">
              {n}
            </p>
          ))}
        </div>
      ) : null}
      {records.length === 0 ? (
        <EmptyState icon="history" title="还没有生图记录" text="完成一次生成后，结果会保存在这里。" />
      ) : firstFrame ? (
        <PlaceholderCards count={Math.min(PAGE_SIZE, filtered.length)} />
      ) : filtered.length === 0 ? (
        <EmptyState icon="history" title="没有匹配的生图记录" text="尝试清除搜索词或切换筛选条件。" />
      ) : (
        <HistoryGrid
          records={filtered}
          shown={shown}
          now={now}
          address={address}
          generation={generation}
          running={running.running}
          choice={learning.on ? null : choice}
          learning={learning.on ? learning : null}
          toAssetUrl={toAssetUrl}
          onAction={onAction}
          onView={onView}
        />
      )}
      <div ref={sentinel} className="history-sentinel" aria-hidden="true" />
      {details ? (
        <HistoryDetails
          record={details}
          onClose={() => setDetailsId(null)}
          onShortlist={(id, excellent) => void actions.setShortlisted([id], excellent)}
          onReuse={(id) => setReuseId(id)}
          onContinue={(id) => setContinueId(id)}
          onOpen={(id) => void actions.openFile(id)}
          onReveal={(id) => void actions.revealFile(id)}
          canvas={{
            name: canvasName,
            sourceKnown: source !== null,
            adding: running.batch === 'canvas',
            onLocate: () => void locateSource(services, details),
            onAdd: (id) => void actions.addToCanvas([id]),
          }}
        />
      ) : null}
      {viewer ? (
        <ProofingViewer
          sources={viewer.sources}
          initialCompare={viewer.compare}
          onClose={() => setViewer(null)}
          onReuse={(s) => setReuseId(s.id.slice(0, s.id.lastIndexOf(':')))}
        />
      ) : null}
      {reuseRecord ? (
        <ReuseDialog
          record={reuseRecord}
          parameters={createParameters(app, createState)}
          referenceCount={view.held?.references.length ?? 0}
          onApply={(keep) => {
            if (services.history.reuse(reuseRecord, keep)) setReuseId(null);
          }}
          onClose={() => setReuseId(null)}
        />
      ) : null}
      {continueRecord ? (
        <HistoryContinuationDialog
          record={continueRecord}
          projects={projectChoices(app.projects.listing)}
          currentProjectId={openProjectId || null}
          models={continueModels}
          prepare={async (plan) => ({ ...plan, nodes: await services.history.measure(plan.nodes) })}
          apply={(target, plan) => services.history.applyContinuation(continueRecord, target, plan)}
          onClose={() => setContinueId(null)}
        />
      ) : null}
    </section>
  );
}
