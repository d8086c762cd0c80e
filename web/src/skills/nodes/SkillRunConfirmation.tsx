// The run confirmation of a skill node: the expected media cost, what will be
// delivered and where, and the notes about materials read only in part.

import { ModalDialog } from '../../components/ModalDialog';
import type { Confirmation } from '../runner/inputs';

const creditsText = (credits: number) => new Intl.NumberFormat('zh-CN', { maximumFractionDigits: 4 }).format(credits);

export function SkillRunConfirmation({ confirmation, busy, onCancel, onConfirm }: { confirmation: Confirmation; busy: boolean; onCancel(): void; onConfirm(): void }) {
  return (
    <ModalDialog title="确认运行" className="skill-run-confirmation" onClose={onCancel}>
      <p>{`媒体预计 ${creditsText(confirmation.credits)} 图币`}</p>
      <p>助手调用按实际用量结算。确认后自动完成并保存交付。</p>
      {confirmation.actualUsage ? <p>视频费用为预估，按平台实际用量结算，多退少补。预留预算用于控制新增任务；实际费用可能超过预留，余额不足部分待充值后补扣。</p> : null}
      <h3>预计交付</h3>
      <ul>
        {confirmation.deliverables.map((d) => (
          <li key={d.label}>{`${d.label} ${d.count}`}</li>
        ))}
      </ul>
      <h3>交付位置</h3>
      <ul>
        {confirmation.targets.map((t) => (
          <li key={t.id}>{`${t.path} · 保存版本 v${t.version}`}</li>
        ))}
      </ul>
      {confirmation.notes.map((note, i) => (
        <p key={i}>{note}</p>
      ))}
      <footer>
        <button type="button" className="button ghost" onClick={onCancel}>
          取消
        </button>
        <button type="button" className="button" disabled={busy} onClick={onConfirm}>
          确认并开始
        </button>
      </footer>
    </ModalDialog>
  );
}
