/** A typed prompt length: rounded to 100 and kept within 100..1000; null when not a number. */
export function parsePromptLength(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  if (!Number.isFinite(value)) return null;
  return Math.min(1000, Math.max(100, Math.round(value / 100) * 100));
}
