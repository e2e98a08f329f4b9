import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import preact from '@preact/preset-vite';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// @ts-expect-error a plain module shared with the build's own checks
import { apiBases, isTestBuild } from './scripts/api-bases.mjs';

// The build's settings (service hosts, version) come from the CMake cache so the page, its
// security policy and the backend agree; a plain `npm run build` falls back to the defaults.
function settings(): Record<string, string> {
  const file = process.env.PELBUX_SETTINGS_JSON;
  if (!file) return {};
  return JSON.parse(readFileSync(file, 'utf8')) as Record<string, string>;
}

const s = settings();
// The bases come from the environment of the build (the CMake build sets or unsets them from
// its cache); they are compiled in, never read at run time.
const bases: string[] = apiBases({
  list: process.env.PELBUX_API_BASES ?? s.PELBUX_API_BASES,
  testBuild: isTestBuild(process.env.PELBUX_TEST_BUILD ?? s.PELBUX_TEST_BUILD),
  apiHost: s.PELBUX_API_HOST ?? 'api.pelbux.example',
  mirrorHost: s.PELBUX_MIRROR_API_HOST ?? 'api2.pelbux.example',
});

// The flag images (4:3) as files of their own under /flags/4x3/, fetched when a flag is shown;
// the package's style sheet, which inlines images, is never used.
function flagFiles(): Plugin {
  const dir = join(import.meta.dirname, 'node_modules', 'flag-icons', 'flags', '4x3');
  return {
    name: 'pelbux-flag-files',
    apply: 'build',
    generateBundle() {
      for (const f of readdirSync(dir)) {
        if (f.endsWith('.svg')) this.emitFile({ type: 'asset', fileName: `flags/4x3/${f}`, source: readFileSync(join(dir, f)) });
      }
    },
  };
}

export default defineConfig({
  plugins: [preact(), flagFiles()],
  define: {
    __PELBUX_SETTINGS__: JSON.stringify(s),
    __PELBUX_API_BASES__: JSON.stringify(bases),
  },
  base: '/',
  build: {
    outDir: process.env.PELBUX_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    // The policy's style nonce turns off inline styles, so styles must be a file, never a
    // <style> element inserted by script.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'scripts/**/*.test.ts'],
  },
});
