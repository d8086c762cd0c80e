// The skill and folder node views. They hold no canvas state: the node's data,
// its run and the runner's answers come in as props, actions go out as calls.

import { useEffect, useState } from 'react';
import type { CanvasEdge } from '../../canvas/nodes';
import { Select } from '../../components/Select';
import type { SkillRecord, SkillRevision, SkillRun } from '../documents';
import type { FolderNodeData } from '../materials';
import { elapsedText, folderView, isUncertain, runProgressView, skillNodeButton, skillNodeError, skillStateLine, upgradeOffer, type ProgressView, type RunnerProgress } from './nodeState';

export function SkillProgress({ view, now = () => Date.now() }: { view: ProgressView; now?: () => number }) {
  const [, tick] = useState(0);
  useEffect(() => {
    if (view.failed || view.startedAt === null) return;
    const timer = setInterval(() => tick((n) => n + 1), 1000);
    return () => clearInterval(timer);
  }, [view.failed, view.startedAt]);
  const percent = view.ratio === null ? 0 : Math.round(view.ratio * 100);
  const width = view.ratio === null ? undefined : Math.max(view.failed ? 4 : 2, percent);
  const className = `skill-progress${view.failed ? ' skill-progress--failed' : ''}${view.ratio === null ? ' skill-progress--indeterminate' : ''}`;
  const below = [view.detail, !view.failed && view.startedAt !== null ? `已用 ${elapsedText(now() - view.startedAt)}` : ''].filter(Boolean).join(' · ');
  return (
    <div className={className}>
      <div className="skill-progress-track" role="progressbar" aria-label={view.label} aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent}>
        <div className="skill-progress-fill" style={width === undefined ? undefined : { width: `${width}%` }} />
      </div>
      {below ? <p className="skill-progress-detail">{below}</p> : null}
    </div>
  );
}

export interface SkillNodeData {
  kind: 'skill';
  skillId: string;
  skillVersion: number;
  snapshot: SkillRevision | null;
  brief: string;
  runId: string;
  budgetCredits?: number;
}

export interface SkillNodeProps {
  id: string;
  data: SkillNodeData;
  run: SkillRun | null;
  librarySkill?: SkillRecord;
  publishedSkills: readonly SkillRecord[];
  progress?: RunnerProgress | null;
  running: boolean;
  busy: boolean;
  waiting: boolean;
  localError: string;
  reportsWaiting: boolean;
  onChooseSkill(skill: SkillRecord): void;
  onUpgrade(revision: SkillRevision): void;
  onAction(action: ReturnType<typeof skillNodeButton>['action']): void;
  onOpenBrief(): void;
  onOpenPlan(): void;
  onAskAssistant(): void;
  onOpenLibrary(): void;
}

export function SkillNode(props: SkillNodeProps) {
  const { data, run } = props;
  const view = runProgressView(props.progress, run, props.running);
  const upgrade = upgradeOffer(props.librarySkill, data.skillVersion, props.busy || props.running || isUncertain(run));
  const error = skillNodeError(props.localError, run);
  const button = skillNodeButton(run, props);
  const line = skillStateLine(run, view, props.running);
  const description = run ? run.userBrief || data.snapshot?.description : data.brief || data.snapshot?.description;
  return (
    <div className="canvas-node skill-canvas-node">
      <header className="skill-node-head">
        <span className="skill-node-name">{data.snapshot?.name || '调用技能'}</span>
        {data.skillVersion ? <span className="skill-node-version">{`v${data.skillVersion}`}</span> : null}
        {upgrade ? (
          <button type="button" className="button ghost" title={`技能已发布 v${upgrade.version}，升级后下次运行使用新版本`} onClick={() => props.onUpgrade(upgrade)}>
            {`升级到 v${upgrade.version}`}
          </button>
        ) : null}
      </header>
      {!data.snapshot ? (
        <div className="skill-node-body">
          <p>选择技能，连接素材和交付文件夹。</p>
          <Select
            aria-label="选择已发布技能"
            value=""
            onChange={(e) => {
              const chosen = props.publishedSkills.find((s) => s.id === e.target.value);
              if (chosen) props.onChooseSkill(chosen);
            }}
          >
            <option value="">选择技能</option>
            {props.publishedSkills
              .filter((s) => s.status === 'published' && s.publishedVersion > 0)
              .map((s) => (
                <option key={s.id} value={s.id}>
                  {s.revisions.find((r) => r.version === s.publishedVersion)?.name || s.draft.name}
                </option>
              ))}
          </Select>
          <footer>
            <button type="button" className="button ghost" onClick={props.onOpenLibrary}>
              查找技能
            </button>
          </footer>
        </div>
      ) : (
        <div className="skill-node-body">
          <p role="status" className="skill-node-state">
            {line.text}
            {line.count ? <span>{line.count}</span> : null}
          </p>
          {view ? <SkillProgress view={view} /> : null}
          {!error ? <p className="skill-node-description">{description || '使用已连接的素材，按技能要求完成交付。'}</p> : null}
          {!view || view.failed ? (
            <button type="button" className="button ghost" onClick={props.onOpenBrief}>
              {run?.plan ? '本次需求 / 下次需求' : '补充本次需求'}
            </button>
          ) : null}
          {error ? (
            <p role="alert" className="field-error">
              {error}
            </p>
          ) : props.reportsWaiting ? (
            <p className="skill-node-sync">后台同步待恢复，本机记录已保留。</p>
          ) : null}
          <footer>
            <button type="button" className="button ghost" onClick={run?.plan ? props.onOpenPlan : props.onAskAssistant}>
              {run?.plan ? '执行详情' : '问助手要什么材料'}
            </button>
            <button type="button" className="button" disabled={button.label.endsWith('…')} onClick={() => props.onAction(button.action)}>
              {button.label}
            </button>
          </footer>
        </div>
      )}
    </div>
  );
}

export interface FolderNodeProps {
  id: string;
  data: FolderNodeData;
  edges: readonly CanvasEdge[];
  busy: boolean;
  localError: string;
  onChooseTarget(): void;
  onPrepareInput(): void;
  onOpenFolder(directory: string): void;
  onDeliver(): void;
  onAddFiles(asFolder: boolean): void;
  onOpenDetails(): void;
}

export function FolderNode(props: FolderNodeProps) {
  const { data } = props;
  const view = folderView(props.id, data, props.edges, props.busy);
  const error = props.localError || data.errorText || data.inputErrorText;
  const footer = {
    chooseTarget: <FooterButton label="选择输出位置" onClick={props.onChooseTarget} />,
    prepareInput: <FooterButton label="准备输入" onClick={props.onPrepareInput} />,
    open: <FooterButton label="打开文件夹" onClick={() => props.onOpenFolder(data.directory)} />,
    retryDeliver: <FooterButton label="重试保存" onClick={props.onDeliver} />,
    autoSave: <span className="folder-node-note">完成后自动保存</span>,
    addFiles: (
      <>
        <FooterButton label="添加文件夹" onClick={() => props.onAddFiles(true)} />
        <FooterButton label="添加文件" onClick={() => props.onAddFiles(false)} />
      </>
    ),
  }[view.footer];
  return (
    <div className="canvas-node folder-canvas-node">
      <header className="folder-node-head">
        <span className="folder-node-name">{data.name || '文件夹'}</span>
        <span className="folder-node-role">{view.role}</span>
      </header>
      <p role="status" className="folder-node-state">
        {view.state}
        {view.count ? <span>{view.count}</span> : null}
      </p>
      <p className="folder-node-description" title={data.directory || data.targetDir}>
        {view.description}
      </p>
      {error ? (
        <p role="alert" className="field-error">
          {error}
        </p>
      ) : null}
      <footer>
        <button type="button" className="button ghost" onClick={props.onOpenDetails}>
          文件夹详情
        </button>
        {footer}
      </footer>
    </div>
  );
}

function FooterButton({ label, onClick }: { label: string; onClick(): void }) {
  return (
    <button type="button" className="button" onClick={onClick}>
      {label}
    </button>
  );
}
