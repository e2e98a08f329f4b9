import { readFileSync } from 'node:fs';
import preact from '@preact/preset-vite';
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

export default defineConfig({
  plugins: [preact()],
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
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx'],
  },
});
