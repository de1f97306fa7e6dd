// Builds the interface into one module script, one stylesheet and the two font files, under
// names that never change, so the program can embed the folder by a fixed list of paths.
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic' } },
  build: {
    // The window's web view (WebKitGTK; WebKit on the target platform) and current browsers.
    target: ['es2022', 'chrome120', 'safari16'],
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rolldownOptions: {
      // The rail draws lucide's icon data itself; building the unused icon components is pure.
      treeshake: { manualPureFunctions: ['createLucideIcon'] },
      // lucide's "use client" directives mean nothing in a page without server rendering.
      onwarn(warning, warn) {
        if (warning.code !== 'MODULE_LEVEL_DIRECTIVE') warn(warning);
      },
      output: {
        entryFileNames: 'assets/index.js',
        chunkFileNames: 'assets/[name].js',
        assetFileNames: (asset) =>
          asset.names?.some((name) => name.endsWith('.css')) ? 'assets/index.css' : 'assets/[name][extname]',
      },
    },
  },
});
