export {};

// Files that run without a document (`@vitest-environment node`) need no
// testing library.
if (typeof document !== 'undefined') {
  const { configure } = await import('@testing-library/react');
  // Role queries walk the whole rendered frame; on a loaded two-core machine the
  // library's default one-second wait for them is not enough.
  configure({ asyncUtilTimeout: 10000 });
}
