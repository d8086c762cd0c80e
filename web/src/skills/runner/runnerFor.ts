// The skill runner kept with each project runner. Apart from the canvas host
// so the start of the interface reaches it without the skill nodes' views.
import { SkillRunner, type SkillRunnerServices } from './skillRunner';

/** What a skill runner is kept with: the project runner whose canvas it drives. */
export interface SkillRunnerOwner {
  readonly document: { readonly id: string };
}

const held = new WeakMap<SkillRunnerOwner, SkillRunner>();

/**
 * The canvas was reset or its project is being force-deleted: the skill
 * runner of that project runner (when one was made) forgets every run of the
 * project, and whatever it was doing for them stops quietly.
 */
export function invalidateSkillRuns(projectRunner: SkillRunnerOwner): void {
  held.get(projectRunner)?.invalidateProject(projectRunner.document.id);
}

/** The one skill runner of a project runner, made on first use. */
export function skillRunnerFor(projectRunner: SkillRunnerOwner, services: () => SkillRunnerServices): SkillRunner {
  let runner = held.get(projectRunner);
  if (!runner) {
    runner = new SkillRunner(services());
    held.set(projectRunner, runner);
  }
  return runner;
}
