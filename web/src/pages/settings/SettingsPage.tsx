import { useMemo, useState, useSyncExternalStore, type ReactNode } from 'react';
import type { AppServices } from '../../app/services';
import { allSettingsDirty, balanceInError, retentionDirty } from '../../app/controller';
import { INTERFACE_VERSION } from '../../lib/version';
import type { RetentionPolicy } from '../../app/workspace/retention';
import { Button } from '../../components/Button';
import { Icon } from '../../components/Icon';
import type { IconName } from '../../components/icons';
import { balanceText } from '../../components/format';
import { HelpDialog, ReleaseNotesDialog } from '../../components/HelpDialog';
import { ExitPresence } from '../../components/motion';
import { Select } from '../../components/Select';
import { messageOf } from '../../platform/errors';
import {
  EAGLE_COMMANDS,
  RETENTION_OPTIONS,
  UNAVAILABLE_TEXT,
  UPDATE_COMMANDS,
  cleanupConfirmText,
  eagleLinked,
  eagleSubtitle,
  expiringRecordIds,
  lastCleanupText,
} from './settings';
import { progressPercent, updateButtonDisabled, updateButtonLabel, updateStatusText, type UpdateState } from './updateMachine';

type RowId = 'eagle' | 'output' | 'retention';

function SettingsRow({ id, open, onToggle, icon, title, subtitle, badge, children }: {
  id: RowId;
  icon: IconName;
  open: RowId | null;
  onToggle: (id: RowId) => void;
  title: string;
  subtitle?: string;
  badge?: ReactNode;
  children: ReactNode;
}) {
  const expanded = open === id;
  return (
    <div className={`settings-row${expanded ? ' is-open' : ''}`}>
      <button type="button" className="settings-row-head" aria-expanded={expanded} onClick={() => onToggle(id)}>
        <span className="settings-row-arrow" aria-hidden="true">{expanded ? '▾' : '▸'}</span>
        <Icon name={icon} />
        <span className="settings-row-title">{title}</span>
        {subtitle ? <span className="settings-row-subtitle">{subtitle}</span> : null}
        {badge}
      </button>
      {expanded ? <div className="settings-row-body">{children}</div> : null}
    </div>
  );
}

function UpdateStatus({ state }: { state: UpdateState }) {
  const text = updateStatusText(state, INTERFACE_VERSION);
  const notes = state.info?.releaseNotes ?? [];
  return (
    <div className="update-status" role="status" aria-live="polite">
      {text ? <p className={state.phase === 'error' ? 'update-error' : undefined}>{text}</p> : null}
      {state.phase === 'downloading' ? (
        <progress aria-label="更新下载进度" max={100} value={progressPercent(state.progress.downloaded, state.progress.total)} />
      ) : null}
      {state.info?.updateAvailable && notes.length > 0 ? (
        <div className="update-notes">
          <strong>{`v${state.info.latestVersion ?? ''} 更新内容`}</strong>
          <ul>
            {notes.slice(0, 5).map((note, i) => (
              <li key={i}>{note}</li>
            ))}
          </ul>
          {notes.length > 5 ? <span>{`另有 ${notes.length - 5} 条`}</span> : null}
        </div>
      ) : null}
    </div>
  );
}

export function SettingsPage({ services }: { services: AppServices }) {
  const { controller, workspace, platform, client, clock, update } = services;
  const state = useSyncExternalStore(controller.subscribe, controller.getState);
  const ws = useSyncExternalStore(workspace.subscribe, workspace.getState);
  const [open, setOpen] = useState<RowId | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [restoring, setRestoring] = useState(false);
  const [choosingOutput, setChoosingOutput] = useState(false);
  const [dialog, setDialog] = useState<'help' | 'notes' | null>(null);

  const updateState = useSyncExternalStore(update.subscribe, update.getState);

  const history = ws.held?.history ?? [];
  const policyChanged = retentionDirty(ws);
  const expiring = useMemo(() => expiringRecordIds(ws.retentionPolicy, history, clock.now()), [ws.retentionPolicy, history, clock]);
  const dirty = allSettingsDirty(state, ws);
  const saving = state.busy === 'save';
  const backupCount = ws.held?.historyCleanupBackup.length ?? 0;
  const toggle = (id: RowId) => setOpen((current) => (current === id ? null : id));

  const save = async () => {
    if (saving || ws.cleanupRunning) return;
    const policy = ws.retentionPolicy;
    const recordIds = policyChanged ? expiringRecordIds(policy, history, clock.now()) : new Set<string>();
    if (policyChanged && recordIds.size > 0) {
      const ok = await platform.dialogs.confirm(cleanupConfirmText(recordIds.size), { title: '确认历史清理', okLabel: '保存并清理', cancelLabel: '取消' });
      if (!ok) return;
    }
    await controller.saveSettings(
      async () => {
        if (!policyChanged) return;
        if (recordIds.size > 0) await workspace.runRetentionCleanup({ force: true, policy, recordIds });
        workspace.setSavedRetentionPolicy(policy);
      },
      { saveEagle: EAGLE_COMMANDS },
    );
  };

  const restore = async () => {
    setRestoring(true);
    try {
      await workspace.restoreLastCleanup();
    } catch (error) {
      controller.notify('error', `恢复失败：${messageOf(error)}`);
    } finally {
      setRestoring(false);
    }
  };

  const openData = async () => {
    try {
      await client.openWorkspaceDir();
    } catch (error) {
      controller.notify('error', `无法打开数据文件夹：${messageOf(error)}`);
    }
  };

  const outputDir = typeof state.config?.outputDir === 'string' ? state.config.outputDir : '';
  const chooseOutput = async () => {
    if (choosingOutput) return;
    setChoosingOutput(true);
    try {
      const picked = await platform.dialogs.open({ title: '选择输出文件夹', directory: true, multiple: false, defaultPath: outputDir || undefined });
      if (picked && picked[0]) await controller.saveOutputDir(picked[0]);
    } finally {
      setChoosingOutput(false);
    }
  };

  const linked = eagleLinked(state.eagleStatus);
  const connecting = state.busy === 'connect-eagle';

  return (
    <section className="settings-page" aria-label="应用设置">
      <div className="settings-balance">
        <span>服务端余额</span>
        <strong>{balanceText(state.balance, balanceInError(state))}</strong>
      </div>

      <h2 className="settings-group">本机</h2>
      <SettingsRow
        id="eagle"
        open={open}
        onToggle={toggle}
        icon="folder"
        title="Eagle 素材库"
        subtitle={eagleSubtitle(state.eagleStatus)}
        badge={<span className={`status ${linked ? 'success' : ''}`}>{linked ? '已连接' : '未配置'}</span>}
      >
        {EAGLE_COMMANDS ? (
          <div className="eagle-connect">
            <div className="eagle-connect-state">
              <Icon name={linked ? 'check' : 'folder'} />
              {linked ? (
                <div>
                  <strong>Lumidra 文件夹已连接</strong>
                  <p className="settings-note">{`生成结果会自动保存到 Eagle / ${state.eagleStatus?.folderName || 'Lumidra'}`}</p>
                </div>
              ) : (
                <strong>一键连接 Eagle 素材库</strong>
              )}
            </div>
            <Button loading={connecting} onClick={() => void controller.connectEagle()}>
              {connecting ? '正在连接…' : linked ? '重新检查' : '自动连接'}
            </Button>
            <button type="button" className="button ghost" onClick={() => setAdvanced(!advanced)}>
              {advanced ? '收起高级设置' : '连接有问题？展开高级设置'}
            </button>
            {advanced ? (
              <label title="通常无需修改">
                Eagle 本地服务地址
                <input value={state.eagle.baseUrl} onChange={(e) => controller.setEagle({ ...state.eagle, baseUrl: e.target.value, folderId: '' })} />
              </label>
            ) : null}
            {state.eagleStatus?.message ? <p className="eagle-message">{state.eagleStatus.message}</p> : null}
          </div>
        ) : (
          <p className="settings-unavailable">{UNAVAILABLE_TEXT}</p>
        )}
      </SettingsRow>

      <SettingsRow
        id="output"
        open={open}
        onToggle={toggle}
        icon="download"
        title="输出文件夹"
        subtitle={outputDir || '未设置'}
        badge={<span className="status">下载位置</span>}
      >
        <p className="settings-note">生成结果下载到这个文件夹；只能选择本机已存在、可写入的文件夹。</p>
        <div className="settings-line">
          <span className="settings-output-path" title={outputDir}>
            {outputDir || '未设置'}
          </span>
          <Button kind="secondary" icon="folder" loading={choosingOutput} onClick={() => void chooseOutput()}>
            选择文件夹
          </Button>
        </div>
      </SettingsRow>

      <h2 className="settings-group">历史记录</h2>
      <SettingsRow id="retention" open={open} onToggle={toggle} icon="history" title="历史记录保留时间" badge={<span className="status">保留设置</span>}>
        <label className="settings-field">
          保留时间
          <Select aria-label="历史记录保留时间" value={ws.retentionPolicy} onChange={(e) => workspace.setRetentionPolicy(e.target.value as RetentionPolicy)}>
            {RETENTION_OPTIONS.map((o) => (
              <option key={o.value} value={o.value}>
                {o.label}
              </option>
            ))}
          </Select>
        </label>
        {policyChanged ? <p className="settings-warning">{`保留时间已修改，点击保存并确认后生效。预计清理 ${expiring.size} 条记录。`}</p> : null}
        <p className="settings-note">同时移除对应任务队列卡片，不删除本地原图或视频。入选方案保留。</p>
        <p className="settings-note">{lastCleanupText(ws.lastCleanupCount, ws.lastCleanupAt)}</p>
        {backupCount > 0 ? (
          <Button kind="secondary" loading={restoring} onClick={() => void restore()}>
            {restoring ? '正在恢复…' : `恢复上次清理（${backupCount} 条）`}
          </Button>
        ) : null}
      </SettingsRow>

      <h2 className="settings-group">关于</h2>
      <div className="settings-about">
        <div className="settings-line">
          <span>当前版本</span>
          <strong>{`v${INTERFACE_VERSION}`}</strong>
          {UPDATE_COMMANDS ? (
            <Button kind="secondary" disabled={updateButtonDisabled(updateState)} onClick={() => void update.run()}>
              {updateButtonLabel(updateState)}
            </Button>
          ) : (
            <span className="settings-unavailable">{`在线更新：${UNAVAILABLE_TEXT}`}</span>
          )}
          <Button kind="ghost" onClick={() => setDialog('notes')}>
            版本说明
          </Button>
        </div>
        {UPDATE_COMMANDS ? <UpdateStatus state={updateState} /> : null}
        <div className="settings-line">
          <span>应用数据</span>
          <button type="button" className="button ghost" onClick={() => void openData()}>
            打开数据文件夹
          </button>
        </div>
        <div className="settings-line">
          <span>使用帮助</span>
          <button type="button" className="button ghost" onClick={() => setDialog('help')}>
            任务与数据说明
          </button>
        </div>
      </div>

      <footer className="settings-save-bar">
        <span>{dirty ? '有未保存的设置' : '设置已保存到这台电脑'}</span>
        <Button disabled={!dirty || saving} loading={saving} onClick={() => void save()}>
          {saving ? '正在保存' : '立即保存'}
        </Button>
      </footer>
      <ExitPresence>
        {dialog === 'help' ? <HelpDialog onClose={() => setDialog(null)} /> : dialog === 'notes' ? <ReleaseNotesDialog onClose={() => setDialog(null)} /> : null}
      </ExitPresence>
    </section>
  );
}
