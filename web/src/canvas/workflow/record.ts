// The run record of a project's workflow, stored in the canvas under
// `workflowSession`, and the store that holds the current one.
//
//   const record = readWorkflowRunRecord(canvas.workflowSession);   // null: no run
//   const store = new WorkflowRunStore(record);
//   store.updateRun((run) => ({ ...run, stopped: true }));
//
// The reader is strict on purpose: a record it does not fully understand
// could make the runner resubmit or skip steps, so it counts as no run.

import { isFiniteNumber, isObject, type JsonObject } from '../../lib/values';

export const STEP_STATES = ['waiting', 'running', 'succeeded', 'failed', 'unknown', 'blocked', 'stopped'] as const;
export type StepState = (typeof STEP_STATES)[number];

export interface WorkflowStep {
  id: string;
  state: StepState;
  phase: string;
  startedAt?: number;
  finishedAt?: number;
}

export interface WorkflowRun {
  groupId: string;
  name: string;
  startedAt: number;
  finishedAt?: number;
  stopped: boolean;
  steps: WorkflowStep[];
  costNote?: string;
}

export interface WorkflowRunRecord {
  version: 1;
  runId: string;
  /** One pair per step: the steps that must succeed first. */
  dependencies: [string, string[]][];
  /** Step id to its input fingerprint at planning time. */
  inputs: Record<string, string>;
  run: WorkflowRun;
}

const RECORD_KEYS = new Set(['version', 'runId', 'dependencies', 'inputs', 'run']);
const RUN_KEYS = new Set(['groupId', 'name', 'startedAt', 'finishedAt', 'stopped', 'steps', 'costNote']);
const STEP_KEYS = new Set(['id', 'state', 'phase', 'startedAt', 'finishedAt']);

const onlyKeys = (value: JsonObject, allowed: Set<string>) => Object.keys(value).every((key) => allowed.has(key));
const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim().length > 0;
const time = (value: unknown): value is number => isFiniteNumber(value) && value >= 0;
const isStepState = (value: unknown): value is StepState => typeof value === 'string' && (STEP_STATES as readonly string[]).includes(value);

function readStep(value: unknown): WorkflowStep | null {
  if (!isObject(value) || !onlyKeys(value, STEP_KEYS)) return null;
  const { id, state, phase, startedAt, finishedAt } = value;
  if (!nonBlank(id) || !isStepState(state) || typeof phase !== 'string') return null;
  if ((startedAt !== undefined && !time(startedAt)) || (finishedAt !== undefined && !time(finishedAt))) return null;
  if (time(startedAt) && time(finishedAt) && finishedAt < startedAt) return null;
  const step: WorkflowStep = { id, state, phase };
  if (startedAt !== undefined) step.startedAt = startedAt;
  if (finishedAt !== undefined) step.finishedAt = finishedAt;
  return step;
}

/** The stored record, copied with exactly its keys, or null when anything about it is off. */
export function readWorkflowRunRecord(value: unknown): WorkflowRunRecord | null {
  if (!isObject(value) || !onlyKeys(value, RECORD_KEYS)) return null;
  const { version, runId, dependencies, inputs, run } = value;
  if (version !== 1 || !nonBlank(runId) || !isObject(run) || !isObject(inputs) || !Array.isArray(dependencies)) return null;
  if (!onlyKeys(run, RUN_KEYS)) return null;
  const { groupId, name, startedAt, finishedAt, stopped, steps, costNote } = run;
  if (!nonBlank(groupId) || typeof name !== 'string' || !time(startedAt) || typeof stopped !== 'boolean') return null;
  if (!Array.isArray(steps) || steps.length === 0) return null;
  if (finishedAt !== undefined && (!time(finishedAt) || finishedAt < startedAt)) return null;
  if (costNote !== undefined && typeof costNote !== 'string') return null;

  const readSteps: WorkflowStep[] = [];
  const ids = new Set<string>();
  for (const raw of steps) {
    const step = readStep(raw);
    if (!step || ids.has(step.id)) return null;
    ids.add(step.id);
    readSteps.push(step);
  }
  if (dependencies.length !== readSteps.length) return null;
  const paired = new Set<string>();
  const readDependencies: [string, string[]][] = [];
  for (const pair of dependencies) {
    if (!Array.isArray(pair) || pair.length !== 2) return null;
    const [id, upstream] = pair;
    if (typeof id !== 'string' || !ids.has(id) || paired.has(id) || !Array.isArray(upstream)) return null;
    if (!upstream.every((u) => typeof u === 'string' && ids.has(u)) || new Set(upstream).size !== upstream.length) return null;
    paired.add(id);
    readDependencies.push([id, [...(upstream as string[])]]);
  }
  const entries = Object.entries(inputs);
  if (entries.length !== readSteps.length || !entries.every(([key, fingerprint]) => ids.has(key) && typeof fingerprint === 'string')) return null;

  const readRun: WorkflowRun = { groupId, name, startedAt, stopped, steps: readSteps };
  if (finishedAt !== undefined) readRun.finishedAt = finishedAt;
  if (costNote !== undefined) readRun.costNote = costNote;
  return { version: 1, runId, dependencies: readDependencies, inputs: Object.fromEntries(entries) as Record<string, string>, run: readRun };
}

/** For the canvas loader: the record as a plain object, or undefined when there is no valid run. */
export function readWorkflowSession(value: unknown): JsonObject | undefined {
  const record = readWorkflowRunRecord(value);
  return record ? (record as unknown as JsonObject) : undefined;
}

/**
 * A deep-frozen copy of JSON data that takes frozen parts as they are: those
 * are the store's own, so one step's update copies only what it changed.
 */
function frozenCopy<T>(value: T): T {
  // Asking whether an object of many keys (the inputs) is frozen walks its keys: the copies are noted.
  if (value === null || typeof value !== 'object' || copies.has(value) || Object.isFrozen(value)) return value;
  let out: object;
  if (Array.isArray(value)) out = Object.freeze(value.map((item) => frozenCopy(item)));
  else {
    const members: Record<string, unknown> = {};
    for (const key in value) {
      if (!Object.prototype.hasOwnProperty.call(value, key)) continue;
      const member = (value as Record<string, unknown>)[key];
      if (member !== undefined) members[key] = frozenCopy(member);
    }
    out = Object.freeze(members);
  }
  copies.add(out);
  return out as T;
}
const copies = new WeakSet<object>();

/** The current run record of one project, or none. Snapshots are deep-frozen copies. */
export class WorkflowRunStore {
  private record: WorkflowRunRecord | null;
  // A step's update changes this list of the record's steps in place; the snapshot that shows it is built
  // when someone asks for one, so a run of many steps does not copy the whole list on every update.
  private steps: WorkflowStep[] | null = null;
  private positions: Map<string, number> | null = null;
  private readonly listeners = new Set<() => void>();
  disposed = false;
  /** Counts the records taken: equal counts, the same record. */
  version = 0;

  constructor(initial: WorkflowRunRecord | null = null) {
    this.record = initial ? frozenCopy(initial) : null;
  }

  getSnapshot = (): WorkflowRunRecord | null => {
    const record = this.record;
    if (record && this.steps) {
      const run = Object.freeze({ ...record.run, steps: Object.freeze(this.steps) as WorkflowStep[] });
      copies.add(run);
      this.record = Object.freeze({ ...record, run });
      copies.add(this.record);
      this.steps = null;
    }
    return this.record;
  };

  /** What a step's update leaves as it is, read without building a snapshot. */
  get runId(): string | undefined {
    return this.record?.runId;
  }

  get stopped(): boolean | undefined {
    return this.record?.run.stopped;
  }

  inputOf(stepId: string): string | undefined {
    return this.record?.inputs[stepId];
  }

  subscribe = (listener: () => void): (() => void) => {
    if (this.disposed) return () => undefined;
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  replace = (record: WorkflowRunRecord | null): void => {
    if (this.disposed || record === this.getSnapshot()) return;
    this.record = record ? frozenCopy(record) : null;
    this.positions = null;
    this.changed();
  };

  updateRun = (change: (run: WorkflowRun) => WorkflowRun): void => {
    const current = this.getSnapshot();
    if (this.disposed || !current) return;
    const next = change(current.run);
    if (next === current.run) return;
    this.replace({ ...current, run: next });
  };

  /** Changes the step of that id when there is one; `change` returns the step itself to leave it. */
  updateStep = (id: string, change: (step: WorkflowStep) => WorkflowStep): void => {
    const record = this.record;
    if (this.disposed || !record) return;
    const steps = this.steps ?? record.run.steps;
    if (!this.positions) this.positions = new Map(steps.map((s, i) => [s.id, i]));
    const index = this.positions.get(id);
    if (index === undefined) return;
    const step = steps[index]!;
    const next = change(step);
    if (next === step) return;
    if (!this.steps) this.steps = [...steps];
    this.steps[index] = Object.freeze(next);
    this.changed();
  };

  private changed(): void {
    this.version += 1;
    for (const listener of [...this.listeners]) listener();
  }

  dispose = (): void => {
    this.disposed = true;
    this.listeners.clear();
  };
}
