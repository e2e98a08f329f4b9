// Builds the test page (API bases on two free loopback ports, the test-build mark) into a
// directory of its own, so ui/dist stays the product page, then runs the browser tests against
// it one file at a time (the files share the two ports).
//   node test/run-browser-tests.js [--out DIR] [--shard K/N] [test files...]
// With --shard, only the K-th of N shares of the files runs (K from 1), each share with a page
// build and ports of its own, so that shares can run side by side.
import { spawnSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, rmSync, statSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { CHROMIUM } from './harness.js';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const argv = process.argv.slice(2);
let out;
let shard = null;
const files = [];
for (let i = 0; i < argv.length; i++) {
  if (argv[i] === '--out') out = resolve(argv[++i]);
  else if (argv[i] === '--shard') {
    const m = /^(\d+)\/(\d+)$/.exec(argv[++i] ?? '');
    if (!m || Number(m[1]) < 1 || Number(m[1]) > Number(m[2])) {
      console.error('--shard takes K/N with 1 <= K <= N');
      process.exit(2);
    }
    shard = { k: Number(m[1]), n: Number(m[2]) };
  } else files.push(resolve(argv[i]));
}
const ownOut = out === undefined;
out ??= mkdtempSync(join(tmpdir(), 'pelbux-ui-test-dist-'));

if (!existsSync(CHROMIUM)) {
  console.error(`${CHROMIUM} is missing: install Debian's chromium-headless-shell package (scripts/dev.sh does)`);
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
// Shares build side by side, each into its own directory; Vite's one-build-per-project lock
// would refuse the second.
const build = spawnSync(join(ui, 'node_modules', '.bin', 'vite'), ['build', '--logLevel', 'warn', '--bypass-lock'], {
  cwd: ui,
  env,
  stdio: 'inherit',
});
if (build.status !== 0) process.exit(build.status ?? 1);

let tests = files.length
  ? files
  : readdirSync(join(ui, 'test', 'browser'))
      .filter((f) => f.endsWith('.test.js'))
      .sort()
      .map((f) => join(ui, 'test', 'browser', f));
if (shard) {
  // Greedy by file size, largest first: a stable split whose shares take about as long.
  const load = new Array(shard.n).fill(0);
  const mine = [];
  for (const f of [...tests].sort((a, b) => statSync(b).size - statSync(a).size || a.localeCompare(b))) {
    const i = load.indexOf(Math.min(...load));
    load[i] += statSync(f).size;
    if (i === shard.k - 1) mine.push(f);
  }
  tests = mine.sort();
  if (!tests.length) {
    if (ownOut) rmSync(out, { recursive: true, force: true });
    process.exit(0);
  }
}
const run = spawnSync(process.execPath, ['--test', '--test-concurrency=1', ...tests], {
  cwd: ui,
  env: { ...env, PELBUX_TEST_DIST: out, PELBUX_TEST_BASES: bases },
  stdio: 'inherit',
});
if (ownOut) rmSync(out, { recursive: true, force: true });
process.exit(run.status ?? 1);
