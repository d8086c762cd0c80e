// The built interface served by the real test host (and, when it is built,
// the fake gateway behind it). Skipped, with the reason, until they exist.
import { findExecutable } from './harness.mjs';

export async function testHostSuite(runner, buildDir) {
  const testhost = findExecutable(buildDir, 'lumidra-testhost');
  if (!testhost) {
    runner.skip('interface served by lumidra-testhost', `lumidra-testhost is not built under ${buildDir}`);
    return;
  }
  runner.skip('interface served by lumidra-testhost', 'not wired yet');
}
