import { readFileSync } from 'node:fs';
import preact from '@preact/preset-vite';
import { defineConfig } from 'vitest/config';

// The build's settings (service hosts, version) come from the CMake cache so the page, its
// security policy and the backend agree; a plain `npm run build` falls back to the defaults.
function settings(): Record<string, string> {
  const file = process.env.PELBUX_SETTINGS_JSON;
  if (!file) return {};
  return JSON.parse(readFileSync(file, 'utf8')) as Record<string, string>;
}

export default defineConfig({
  plugins: [preact()],
  define: { __PELBUX_SETTINGS__: JSON.stringify(settings()) },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    // The policy's style nonce turns off inline styles, so styles must be a file, never a
    // <style> element inserted by script.
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
  test: {
    environment: 'happy-dom',
  },
});
