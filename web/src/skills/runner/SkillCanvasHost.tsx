// The skill side of an open canvas: the project runner's skill runner behind
// the nodes' context, and the skill and folder nodes that call it. The
// runner lives with the project runner, so a run keeps going across page
// switches, and one project never drives another's runs. What the runner is
// given comes from whoever composes it.
import { createContext, type ReactNode, useContext, useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { ModalDialog } from '../../components/ModalDialog';
import type { JsonObject } from '../../lib/values';
import { deepCopy } from '../../lib/values';
import { messageOf } from '../../platform/errors';
import { publishedRevision, type SkillRecord, type SkillRevision } from '../documents';
import type { FolderNodeData } from '../materials';
import { SkillBriefDialog } from '../nodes/SkillBriefDialog';
import { FolderNode, SkillNode, type SkillNodeData } from '../nodes/SkillNodes';
import { SkillPlanDialog } from '../nodes/SkillPlanDialog';
import { SkillRunConfirmation } from '../nodes/SkillRunConfirmation';
import { isUncertain, type SkillNodeAction } from '../nodes/nodeState';
import type { Confirmation } from './inputs';
import { stepCost } from './planValues';
import type { ExclusiveOutcome, SkillRunner } from './skillRunner';
import './skillNodes.css';

export const SkillRunnerContext = createContext<SkillRunner | null>(null);


export function SkillCanvasHost({ runner, children }: { runner: SkillRunner; children: ReactNode }) {
  useEffect(() => {
    runner.mount();
    return () => runner.unmount();
  }, [runner]);
  return <SkillRunnerContext.Provider value={runner}>{children}</SkillRunnerContext.Provider>;
}

function useSkillRunner(): SkillRunner | null {
  const runner = useContext(SkillRunnerContext);
  useSyncExternalStore(runner?.subscribe ?? noSubscription, runner?.getVersion ?? zero);
  return runner;
}
const noSubscription = () => () => undefined;
const zero = () => 0;

// ---------------------------------------------------------------- the skill node

export function SkillCanvasNode({ id, data }: { id: string; data: JsonObject }) {
  const runner = useSkillRunner();
  const [waiting, setWaiting] = useState(false);
  const [localError, setLocalError] = useState('');
  const [dialog, setDialog] = useState<'brief' | 'plan' | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [confirming, setConfirming] = useState(false);
  const resetVersion = runner?.getNodeResetVersion(id) ?? '';
  useEffect(() => {
    setWaiting(false);
    setLocalError('');
    setConfirmation(null);
  }, [resetVersion]);
  const node = data as unknown as SkillNodeData;
  const latestRunId = useRef(node.runId);
  latestRunId.current = node.runId;
  const run = runner?.getRun(node.runId) ?? null;
  const running = Boolean(run && runner?.isRunning(run.id));
  const busy = Boolean(runner && (runner.isBusy(id) || (run && runner.isBusy(run.id))));
  const openConfirmation = () => {
    if (!runner || !run) return;
    try {
      setConfirmation(runner.getConfirmation(run.id));
      setLocalError('');
    } catch (error) {
      setLocalError(messageOf(error));
    }
  };
  useEffect(() => {
    if (!waiting) return;
    if (run?.status === 'ready' && run.plan) {
      setWaiting(false);
      openConfirmation();
    } else if (!busy) setWaiting(false);
  }, [waiting, run, busy]);
  if (!runner) return null;
  const skills = runner.workspace?.skills ?? [];
  const choose = (skill: SkillRecord | SkillRevision, revision: SkillRevision | null) => {
    if (!revision) return;
    runner.updateNode(id, { skillId: 'draft' in skill ? skill.id : node.skillId, skillVersion: revision.version, snapshot: deepCopy(revision) as unknown as JsonObject, runId: '' });
  };
  // A start that fails before the node holds a new run would leave nothing on the node: its failure is shown
  // here. Once the node holds the new run, that run carries its own failure.
  const shown = (outcome: Promise<ExclusiveOutcome>) => {
    const noted = runner.getNodeResetVersion(id);
    const heldRun = node.runId;
    void outcome.then(({ error }) => {
      if (error && runner.getNodeResetVersion(id) === noted && latestRunId.current === heldRun) setLocalError(error);
    });
  };
  const begin = () => {
    setLocalError('');
    if (run?.plan && run.status === 'ready') return openConfirmation();
    setWaiting(true);
    shown(runner.plan(id));
  };
  const act = (action: SkillNodeAction) => {
    if (!run && action !== 'begin') return;
    if (action === 'stop') runner.stop(run!.id);
    else if (action === 'results') setDialog('plan');
    else if (action === 'retry') {
      setLocalError('');
      setWaiting(true);
      shown(runner.retryFailed(run!.id));
    } else if (action === 'start') void runner.start(run!.id);
    else begin();
  };
  return (
    <>
      <SkillNode
        id={id}
        data={node}
        run={run}
        librarySkill={skills.find((s) => s.id === node.skillId)}
        publishedSkills={skills}
        progress={runner.getProgress(id)}
        running={running}
        busy={busy}
        waiting={waiting}
        localError={localError}
        reportsWaiting={Boolean(runner.syncError)}
        onChooseSkill={(skill) => choose(skill, publishedRevision(skill))}
        onUpgrade={(revision) => choose(revision, revision)}
        onAction={act}
        onOpenBrief={() => setDialog('brief')}
        onOpenPlan={() => setDialog('plan')}
        onAskAssistant={() => runner.askAssistant(id)}
        onOpenLibrary={() => runner.openLibrary()}
      />
      {dialog === 'brief' ? (
        <SkillBriefDialog
          run={run}
          brief={node.brief}
          running={running}
          busy={busy}
          uncertain={isUncertain(run)}
          onBriefChange={(brief) => runner.updateNode(id, { brief })}
          onAskAssistant={() => runner.askAssistant(id)}
          onRunAgain={() => {
            setDialog(null);
            void runner.replan(id).then(() => {
              setWaiting(true);
              shown(runner.plan(id));
            });
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {dialog === 'plan' && run?.plan ? (
        <SkillPlanDialog
          run={run}
          models={runner.models}
          estimate={(step) => stepCost(step, runner.models)}
          onSavePlan={(plan, budget) => runner.savePlan(run.id, plan, budget)}
          onUpdateBudget={(budget) => runner.updateBudget(run.id, budget)}
          onRerun={async (stepId) => {
            await runner.rerun(run.id, stepId);
            setDialog(null);
          }}
          onClose={() => setDialog(null)}
        />
      ) : null}
      {confirmation ? (
        <SkillRunConfirmation
          confirmation={confirmation}
          busy={confirming}
          onCancel={() => setConfirmation(null)}
          onConfirm={() => {
            setConfirming(true);
            runner.confirmAndStart(confirmation).then(
              () => setConfirmation(null),
              (error: unknown) => {
                setConfirmation(null);
                setLocalError(messageOf(error));
              },
            ).finally(() => setConfirming(false));
          }}
        />
      ) : null}
    </>
  );
}

// ---------------------------------------------------------------- the folder node

export function FolderCanvasNode({ id, data }: { id: string; data: JsonObject }) {
  const runner = useSkillRunner();
  const [details, setDetails] = useState(false);
  if (!runner) return null;
  const folder = data as unknown as FolderNodeData;
  const busy = runner.isBusy(id);
  return (
    <>
      <FolderNode
        id={id}
        data={folder}
        edges={runner.canvasEdges()}
        busy={busy}
        localError=""
        onChooseTarget={() => void runner.chooseFolder(id)}
        onPrepareInput={() => void runner.prepareFolderInput(id)}
        onOpenFolder={(directory) => runner.openFolder(directory)}
        onDeliver={() => void runner.deliver(id)}
        onAddFiles={(asFolder) => void runner.addMaterials(id, undefined, asFolder)}
        onOpenDetails={() => setDetails(true)}
      />
      {details ? <FolderDetailsDialog id={id} data={folder} busy={busy} runner={runner} onClose={() => setDetails(false)} /> : null}
    </>
  );
}

const READABILITY: Record<string, string> = { ready: '可读取', partial: '部分可读取', unsupported: '暂不支持', error: '读取失败' };

type FolderActions = Pick<SkillRunner, 'folderRole' | 'addMaterials' | 'removeMaterial' | 'chooseFolder' | 'deliver' | 'deliverNewVersion' | 'prepareFolderInput'>;

/** The folder's inputs, its output place and what was saved there. */
export function FolderDetailsDialog({ id, data, busy, runner, onClose }: { id: string; data: FolderNodeData; busy: boolean; runner: FolderActions; onClose(): void }) {
  const { output } = runner.folderRole(id);
  const own = new Set(data.materials.map((m) => m.id));
  const listed = [...data.materials, ...data.outputMaterials.filter((m) => !own.has(m.id))];
  const path = data.directory || data.targetDir;
  const saved = data.items.some((i) => i.status === 'saved');
  const outputsMissing = saved && (data.outputMaterials.length === 0 || Boolean(data.inputErrorText));
  const footer = (
    <>
      <button type="button" className="button" disabled={busy} onClick={() => void runner.addMaterials(id, undefined, true)}>
        添加文件夹
      </button>
      <button type="button" className="button" disabled={busy} onClick={() => void runner.addMaterials(id, undefined, false)}>
        添加文件
      </button>
      {output ? (
        <button type="button" className="button primary" disabled={busy || !data.targetDir} onClick={() => void runner.deliver(id)}>
          {busy ? '保存中…' : data.status === 'failed' ? '重试保存' : '保存输出'}
        </button>
      ) : null}
    </>
  );
  return (
    <ModalDialog title="文件夹" className="folder-details-dialog" onClose={onClose} footer={footer}>
      <p>左侧接收输出，右侧作为技能输入。同一个文件夹可连接前后两个技能。</p>
      <h3>输入文件</h3>
      {listed.length ? (
        <ul className="folder-details-list">
          {listed.map((m) => (
            <li key={`${m.id}\n${m.localPath}`}>
              <span>{`${own.has(m.id) ? '' : '上游输出 · '}${m.relativePath || m.name}`}</span>
              <span>{[READABILITY[m.status] ?? m.status, m.note].filter(Boolean).join(' · ')}</span>
              {own.has(m.id) ? (
                <button type="button" className="button ghost" disabled={busy} onClick={() => runner.removeMaterial(id, m.id)}>
                  移除
                </button>
              ) : null}
            </li>
          ))}
        </ul>
      ) : (
        <p>尚无文件，请添加材料或等待上游输出。</p>
      )}
      {output ? (
        <>
          <h3>输出位置</h3>
          <p>{path || '尚未选择文件夹'}</p>
          <button type="button" className="button" disabled={busy} onClick={() => void runner.chooseFolder(id)}>
            {data.targetDir ? '更换输出位置' : '选择输出位置'}
          </button>
          {data.items.length ? (
            <>
              <button type="button" className="button" disabled={busy} onClick={() => void runner.deliverNewVersion(id)}>
                新建保存版本
              </button>
              <ul className="folder-details-items">
                {data.items.map((item) => (
                  <li key={item.id}>
                    <span>{item.name}</span>
                    {item.error ? <span className="field-error">{item.error}</span> : null}
                    <span>{item.status === 'saved' ? '已保存' : '保存失败'}</span>
                  </li>
                ))}
              </ul>
            </>
          ) : null}
          {outputsMissing ? (
            <button type="button" className="button" disabled={busy} onClick={() => void runner.prepareFolderInput(id)}>
              准备输出文件供下一技能使用
            </button>
          ) : null}
        </>
      ) : null}
    </ModalDialog>
  );
}

