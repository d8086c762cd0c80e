/** 1500 → "1.5k", 2000 → "2k", 12345 → "1.2w"; below 1000 as it is. */
export function formatCredits(amount: number): string {
  if (!Number.isFinite(amount)) return '—';
  if (Math.abs(amount) < 1000) return String(amount);
  const unit = Math.abs(amount) >= 10000 ? 10000 : 1000;
  const suffix = unit === 10000 ? 'w' : 'k';
  const scaled = Math.floor((amount / unit) * 10 + 1e-9) / 10;
  return `${Number.isInteger(scaled) ? scaled.toFixed(0) : scaled.toFixed(1)}${suffix}`;
}

export const BALANCE_UNAVAILABLE = '云端余额暂不可用';

/** The balance card's text: "{formatted} 图币", "—" before the first read, or the unavailable text. */
export function balanceText(balance: number | null, inError: boolean): string {
  if (inError) return BALANCE_UNAVAILABLE;
  if (balance === null || !Number.isFinite(balance)) return '—';
  return `${formatCredits(balance)} 图币`;
}
