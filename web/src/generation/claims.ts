// Idempotency-key claims: a repeated request (same fingerprint) after a
// failure reuses its keys, so the gateway recognises what it already took.

import { isUuidV4 } from '../lib/values';

export interface Claim {
  fingerprint: string;
  keys: string[];
  fulfilled: Set<string>;
  inFlight: boolean;
  requestFingerprint?: string;
}

export class SubmissionClaims {
  pending: Claim | null = null;
  active: Claim | null = null;

  constructor(private readonly v4: () => string) {}

  /** The claim to send, or null when one is still in flight. Throws when no v4 UUID source exists. */
  claimSubmission(fingerprint: string, count: number): Claim | null {
    if (this.active?.inFlight) return null;
    if (this.pending && this.pending.fingerprint === fingerprint) {
      this.pending.inFlight = true;
      this.active = this.pending;
      return this.pending;
    }
    const keys = Array.from({ length: count }, () => newIdempotencyKey(this.v4));
    const claim: Claim = { fingerprint, keys, fulfilled: new Set(), inFlight: true };
    this.pending = claim;
    this.active = claim;
    return claim;
  }

  failClaim(claim: Claim, drop = false): void {
    claim.inFlight = false;
    if (drop && this.pending === claim) this.pending = null;
    if (this.active === claim) this.active = null;
  }

  succeedClaim(claim: Claim): void {
    claim.inFlight = false;
    if (this.pending === claim) this.pending = null;
    if (this.active === claim) this.active = null;
  }

  bindClaimRequest(claim: Claim, request: unknown): void {
    const fingerprint = JSON.stringify(request);
    if (claim.requestFingerprint !== undefined && claim.requestFingerprint !== fingerprint) {
      claim.keys = claim.keys.map(() => newIdempotencyKey(this.v4));
    }
    claim.requestFingerprint = fingerprint;
  }
}

export interface SubmitReply {
  taskId: string;
  status?: string;
  reservedCents?: number;
  createdAt?: string;
}

export type KeyOutcome = { ok: true; reply: SubmitReply } | { ok: false; error: unknown };

/** Sends every key at once; each task id is accepted once across the claim and the tracked ids. */
export async function submitClaimedKeys(
  claim: Claim,
  tracked: Set<string>,
  submit: (key: string, index: number) => Promise<unknown>,
  accept: (reply: SubmitReply, key: string, index: number) => Promise<void> | void,
): Promise<{ outcomes: KeyOutcome[]; accepted: SubmitReply[] }> {
  const accepted: SubmitReply[] = [];
  const outcomes = await Promise.all(
    claim.keys.map(async (key, index): Promise<KeyOutcome> => {
      try {
        const raw = (await submit(key, index)) as SubmitReply;
        if (!raw || typeof raw.taskId !== 'string') throw new Error('提交失败，请稍后重试。');
        if (!claim.fulfilled.has(raw.taskId) && !tracked.has(raw.taskId)) {
          claim.fulfilled.add(raw.taskId);
          tracked.add(raw.taskId);
          accepted.push(raw);
          await accept(raw, key, index);
        }
        return { ok: true, reply: raw };
      } catch (error) {
        return { ok: false, error };
      }
    }),
  );
  return { outcomes, accepted };
}

/** At most `limit` jobs at a time, the rest started in arrival order. */
export class ConcurrencyLimiter {
  private running = 0;
  private readonly waiting: (() => void)[] = [];

  constructor(readonly limit: number) {}

  async run<T>(job: () => Promise<T>): Promise<T> {
    if (this.running >= this.limit) await new Promise<void>((resolve) => this.waiting.push(resolve));
    else this.running += 1;
    try {
      return await job();
    } finally {
      const next = this.waiting.shift();
      if (next) next();
      else this.running -= 1;
    }
  }

  get active(): number {
    return this.running;
  }
}

/** A fresh idempotency key; only a version-4 UUID is accepted. */
export function newIdempotencyKey(v4: () => string): string {
  const key = v4();
  if (!isUuidV4(key)) throw new Error('浏览器未提供 UUID v4。');
  return key;
}
