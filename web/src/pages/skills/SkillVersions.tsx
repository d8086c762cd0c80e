import { Button } from '../../components/Button';
import type { SkillRecord } from '../../skills/documents';

/** The versions tab: the published versions, newest first, each restorable into the draft. */
export function SkillVersions({ skill, archived, onRestore }: { skill: SkillRecord; archived: boolean; onRestore(version: number): void }) {
  return (
    <div className="skills-versions">
      <h3>已发布版本</h3>
      <p>恢复旧版会更新草稿；发布新版本后，已有画布仍保留原版本。</p>
      {skill.revisions.length === 0 ? <p>还没有发布版本。</p> : null}
      {[...skill.revisions].reverse().map((r) => (
        <section key={r.version} className="skills-version">
          <strong>{`v${r.version} · ${r.name}`}</strong>
          <time dateTime={r.publishedAt}>{new Date(r.publishedAt).toLocaleString()}</time>
          <p>{r.description || '未填写用途'}</p>
          <details>
            <summary>查看指令</summary>
            <pre>{r.instructions}</pre>
          </details>
          <Button kind="ghost" disabled={archived} onClick={() => onRestore(r.version)}>
            恢复到草稿
          </Button>
        </section>
      ))}
    </div>
  );
}
