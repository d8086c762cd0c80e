// The selection toolbar's "处理与比较": the selected nodes a run would skip,
// each locating what needs attention, and the comparison of selected results.

export interface SkippedEntry {
  id: string;
  label: string;
  reason: string;
  targetIds: readonly string[];
}

export function PreparationList({ skipped, onLocate }: { skipped: readonly SkippedEntry[]; onLocate(ids: string[]): void }) {
  return (
    <details className="canvas-preparation-list">
      <summary>需处理 {skipped.length} 个</summary>
      {skipped.map((s) => (
        <button key={s.id} type="button" className="button ghost" onClick={() => onLocate(s.targetIds.length > 0 ? [...s.targetIds] : [s.id])}>
          <b>{s.label}</b> {s.reason}
        </button>
      ))}
    </details>
  );
}

export function SelectionReviewGroup({ skipped, comparable, onLocate, onCompare }: { skipped: readonly SkippedEntry[]; comparable: number; onLocate(ids: string[]): void; onCompare(): void }) {
  if (skipped.length === 0 && comparable < 2) return null;
  return (
    <div role="group" aria-label="处理与比较">
      {skipped.length > 0 ? <PreparationList skipped={skipped} onLocate={onLocate} /> : null}
      {comparable >= 2 ? (
        <button type="button" className="button secondary" onClick={onCompare}>
          比较结果 {comparable}
        </button>
      ) : null}
    </div>
  );
}
