import { defineConfig } from 'vitest/config';

// The shell embeds dist/ as it is: one style sheet, hashed file names, no
// inline script and no style injected at run time (the page's policy forbids both).
export default defineConfig({
  // JSX through esbuild alone: no Babel and no dev-only refresh code in the build.
  esbuild: { jsx: 'automatic' },
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsDir: 'assets',
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
    reportCompressedSize: false,
    chunkSizeWarningLimit: 4096,
    rollupOptions: {
      output: {
        entryFileNames: 'assets/[name]-[hash].js',
        chunkFileNames: 'assets/[name]-[hash].js',
        // The one style sheet keeps the entry's name.
        assetFileNames: (asset) =>
          (asset.names ?? []).some((n) => n.endsWith('.css')) ? 'assets/index-[hash][extname]' : 'assets/[name]-[hash][extname]',
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    css: false,
    restoreMocks: true,
    // CI runs these beside the browser tests on two cores.
    testTimeout: 30000,
    hookTimeout: 30000,
    setupFiles: ['src/testing/setup.ts'],
  },
});
