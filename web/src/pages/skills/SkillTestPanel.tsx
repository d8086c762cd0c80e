import { Button } from '../../components/Button';
import type { SkillRecord } from '../../skills/documents';

export interface SkillTestOutcome {
  content: string;
  plan?: { summary?: string; steps?: { title?: string; instruction?: string }[] } | null;
}

/** One trial run: the skill as it was tested, with the brief and what came back. */
export interface SkillTestRun {
  skillId: string;
  outcome: SkillTestOutcome;
  tested: SkillRecord;
  brief: string;
}

/** The trial-run tab: a brief, the run, its text or plan, and feedback to the assistant when there is one. */
export function SkillTestPanel({
  skill,
  archived,
  brief,
  onBrief,
  testing,
  onRun,
  test,
  onFeedback,
}: {
  skill: SkillRecord;
  archived: boolean;
  brief: string;
  onBrief(text: string): void;
  testing: boolean;
  onRun(): void;
  test: SkillTestRun | null;
  onFeedback?(test: SkillTestRun): void;
}) {
  return (
    <div className="skills-test">
      <h3>用一个案例验证草稿</h3>
      <p>试运行当前草稿，生成文字结果或执行计划。图片和视频计划需加入画布后确认执行。</p>
      <label className="field">
        <span>测试需求</span>
        <textarea rows={5} maxLength={12000} placeholder="填写这次测试的具体需求或参考案例" value={brief} onChange={(e) => onBrief(e.target.value)} />
      </label>
      <p>会调用云端 AI；实际消耗按后台服务规则记录。</p>
      <Button disabled={testing || !brief.trim() || !skill.draft.instructions.trim() || archived} onClick={onRun}>
        {testing ? '试运行中…' : '开始试运行'}
      </Button>
      {test && test.skillId === skill.id ? (
        <section className="skills-test-result">
          <h4>本次结果</h4>
          <pre>{test.outcome.content}</pre>
          {test.outcome.plan ? (
            <>
              <p>{test.outcome.plan.summary}</p>
              <ol>
                {(test.outcome.plan.steps ?? []).map((s, i) => (
                  <li key={i}>
                    <strong>{s.title}</strong> {s.instruction}
                  </li>
                ))}
              </ol>
              <p>执行计划已生成，媒体尚未生成。</p>
            </>
          ) : null}
          {onFeedback ? (
            <Button kind="secondary" onClick={() => onFeedback(test)}>
              向助手反馈
            </Button>
          ) : null}
        </section>
      ) : null}
    </div>
  );
}
