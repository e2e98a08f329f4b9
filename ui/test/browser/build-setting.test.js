// The API bases are a build setting: a product build refuses anything but https origins, a test
// build compiles in exactly the bases it is given.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readdirSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

function build(env) {
  const out = mkdtempSync(join(tmpdir(), 'pelbux-ui-build-'));
  const clean = { ...process.env };
  delete clean.PELBUX_API_BASES;
  delete clean.PELBUX_TEST_BUILD;
  delete clean.PELBUX_SETTINGS_JSON;
  const r = spawnSync(join(ui, 'node_modules', '.bin', 'vite'), ['build', '--logLevel', 'error', '--bypass-lock'], {
    cwd: ui,
    env: { ...clean, ...env, PELBUX_UI_OUT_DIR: out },
    encoding: 'utf8',
  });
  const script = () => {
    const dir = join(out, 'assets');
    return readdirSync(dir).filter((f) => f.endsWith('.js')).map((f) => readFileSync(join(dir, f), 'utf8')).join('\n');
  };
  return { status: r.status, output: r.stdout + r.stderr, script, done: () => rmSync(out, { recursive: true, force: true }) };
}

test('a product build with an http base fails and names it', () => {
  const b = build({ PELBUX_API_BASES: 'https://api.pelbux.example,http://127.0.0.1:9' });
  assert.notEqual(b.status, 0);
  assert.match(b.output, /http:\/\/127\.0\.0\.1:9/);
  b.done();
});

test('a test build compiles in exactly its bases; without any the production hosts are used', () => {
  const t = build({ PELBUX_API_BASES: 'http://127.0.0.1:4101,http://localhost:4102', PELBUX_TEST_BUILD: '1' });
  assert.equal(t.status, 0, t.output);
  assert.ok(t.script().includes('http://127.0.0.1:4101') && t.script().includes('http://localhost:4102'));
  assert.ok(!t.script().includes('https://api.pelbux.example'));
  t.done();
  const p = build({});
  assert.equal(p.status, 0, p.output);
  assert.ok(p.script().includes('https://api.pelbux.example') && p.script().includes('https://api2.pelbux.example'));
  p.done();
});
