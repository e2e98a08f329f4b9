// Builds the test page (API bases on two free loopback ports, the test-build mark) into a
// directory of its own, so ui/dist stays the product page, then runs the browser tests against
// it one file at a time (the files share the two ports).
//   node test/run-browser-tests.js [--out DIR] [test files...]
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { CHROMIUM } from './harness.js';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
let out;
const files = [];
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--out') out = resolve(argv[++i]);
  else files.push(resolve(argv[i]));
}
const ownOut = out === undefined;
out ??= mkdtempSync(join(tmpdir(), 'pelbux-ui-test-dist-'));

if (!existsSync(CHROMIUM)) {
  console.error(`${CHROMIUM} is missing: install Debian's chromium package (scripts/dev.sh does)`);
  process.exit(1);
}

function freePort() {
  return new Promise((res, rej) => {
    const s = net.createServer();
    s.once('error', rej);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => res(port));
    });
  });
}

const bases = [`http://127.0.0.1:${await freePort()}`, `http://127.0.0.1:${await freePort()}`].join(',');
const env = { ...process.env, PELBUX_API_BASES: bases, PELBUX_TEST_BUILD: '1', PELBUX_UI_OUT_DIR: out };
const build = spawnSync(join(ui, 'node_modules', '.bin', 'vite'), ['build', '--logLevel', 'warn'], {
  cwd: ui,
  env,
  stdio: 'inherit',
});
if (build.status !== 0) process.exit(build.status ?? 1);

const tests = files.length
  ? files
  : readdirSync(join(ui, 'test', 'browser'))
      .filter((f) => f.endsWith('.test.js'))
      .sort()
      .map((f) => join(ui, 'test', 'browser', f));
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...tests], {
  cwd: ui,
  env: { ...env, PELBUX_TEST_DIST: out, PELBUX_TEST_BASES: bases },
  stdio: 'inherit',
});
if (ownOut) rmSync(out, { recursive: true, force: true });
process.exit(run.status ?? 1);
