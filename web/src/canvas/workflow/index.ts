// The workflow runner's public face for the canvas page, the project runner
// and the submission service.
export { readWorkflowRunRecord, readWorkflowSession, WorkflowRunStore, type WorkflowRunRecord, type WorkflowRun, type WorkflowStep, type StepState } from './record';
export {
  planWorkflowRun, stepInputFingerprint, mergeContinuation, freshRunRecord, stepPhaseLabel, isWorkflowStepNode, busyPhases, stepTaskIds, hasTaskEvidence,
  isResultReadable, hasNewResult, ALL_GROUP,
} from './planning';
export { scheduleWorkflowSteps } from './scheduler';
export { executeWorkflowStep, type WorkflowGraph } from './stepExecutor';
export { WorkflowRunner, type WorkflowServices } from './runner';
export { startWorkflowRun, type StartRunServices } from './startRun';
export { balanceCovers } from '../../pages/create/balance';
export { submitFailureText } from '../../pages/create/request';
