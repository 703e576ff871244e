import { defineConfig } from 'vitest/config';
import type { Plugin } from 'vite';

// Preact can write raw HTML through the `dangerouslySetInnerHTML` prop. This
// front end never does, and the shipped bundle must not contain any path that
// assigns `innerHTML`, so the pinned Preact build is trimmed of that branch at
// bundle time. Each edit must match exactly once, otherwise the build stops:
// a Preact upgrade has to be looked at, never silently let through.
function withoutRawHtml(): Plugin {
  const edits: Array<[string, string]> = [
    ['"dangerouslySetInnerHTML"==s?p=y:', '"dangerouslySetInnerHTML"==s?void 0:'],
    ['"dangerouslySetInnerHTML"==s?h=y:', '"dangerouslySetInnerHTML"==s?void 0:'],
    [
      'if(h)c||p&&(h.__html==p.__html||h.__html==u.innerHTML)||(u.innerHTML=h.__html),t.__k=[];else if(p&&(u.innerHTML=""),',
      'if(0);else if(',
    ],
  ];
  return {
    name: 'tarvix-without-raw-html',
    apply: 'build',
    enforce: 'pre',
    transform(code, id) {
      if (!/[\\/]node_modules[\\/]preact[\\/]dist[\\/]preact\.module\.js$/.test(id)) return null;
      let out = code;
      for (const [from, to] of edits) {
        const count = out.split(from).length - 1;
        if (count !== 1) {
          this.error(`preact build changed: expected one "${from}", found ${count}`);
        }
        out = out.replace(from, to);
      }
      return { code: out, map: null };
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [withoutRawHtml()],
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: false,
    sourcemap: false,
    target: 'es2020',
    rolldownOptions: {
      output: {
        // Asset tags are letters and digits only.
        hashCharacters: 'base36',
        entryFileNames: 'assets/index-[hash].js',
        chunkFileNames: 'assets/index-[hash].js',
        assetFileNames: (info) => {
          const name = info.names?.[0] ?? '';
          if (name.endsWith('.css')) return 'assets/index-[hash][extname]';
          if (/^inter-latin-wght-normal\.woff2$/.test(name)) {
            return 'assets/inter-latin-variable-[hash][extname]';
          }
          return 'assets/[name]-[hash][extname]';
        },
      },
    },
  },
  test: {
    environment: 'happy-dom',
    include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx'],
  },
});
