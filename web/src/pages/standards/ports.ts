/** The shell commands the standards page uses (the command client's methods). */
export interface StandardCommands {
  modifyStandard(currentRules: string[], instruction: string): Promise<unknown>;
  exportStandard(standard: unknown, targetPath: string): Promise<unknown>;
  exportStandardsPack(standards: unknown[], targetPath: string): Promise<unknown>;
  readStandardImport(path: string): Promise<unknown>;
  backupWorkspaceBeforeStandardImport(): Promise<unknown>;
  backupWorkspaceBeforeStandardDelete(): Promise<unknown>;
  /** Imports chosen images as references (`source` "local"); the assets made. */
  importReferencePaths(paths: string[]): Promise<unknown>;
  applyStandardImport(path: string, mode: string, currentStandards: unknown[], targetId: string | undefined, expectedHash: string): Promise<unknown>;
}
