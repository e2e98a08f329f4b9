// The update offer on the test build: change log, the install refused on http bases, the
// dismissed flag, a failing check, the retries on playwright's clock, and the mirror notice.
import assert from 'node:assert/strict';
import { after, afterEach, before, test } from 'node:test';

import { openFrozen, openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
afterEach(() => world.mock.reset());

const OFFER = {
  has_update: true,
  version: '1.18.0',
  download_url: '/dl/pelbux_1.18.0_amd64.deb',
  changelog: [
    '## What is new',
    '- **Faster** connect',
    '* Fixed the tray  ',
    '',
    '<img src=x onerror="window.__injected=1"> stays text',
    '# heading',
    '<DETAILS><summary>more</summary>hidden</DETAILS>',
    '- after details',
  ].join('\n'),
};

const updateState = (p) => p.page.locator('.frame').getAttribute('data-update-state');

test('the banner shows the version and the cleaned change log as text', async () => {
  world.mock.setState({ update: OFFER });
  const p = await openPage(world, SIGNED_IN);
  await p.page.getByTestId('update-banner').waitFor();
  // The offer starts the automatic install, which the change log gives way to until the
  // http base refuses it; read the banner once that attempt has ended.
  await until(async () => (await updateState(p)) === 'ready', 'automatic install ended');
  const text = await textOf(p.page, 'update-banner');
  assert.ok(text.includes('Update available'), text);
  assert.ok(text.includes('v1.18.0'), text);
  const lines = await p.page.getByTestId('update-changelog').allTextContents();
  assert.deepEqual(lines, [
    '• Faster connect',
    '• Fixed the tray',
    '<img src=x onerror="window.__injected=1"> stays text',
  ]);
  assert.equal(await p.page.locator('[data-testid="update-banner"] img').count(), 0);
  assert.equal(await p.page.evaluate(() => window.__injected), undefined);
  const q = world.mock.log({ path: '/api/update/check' })[0].query;
  assert.deepEqual(q, { version: '1.17.0', platform: 'linux', arch: 'x86_64' });
  await p.close();
});

test('on http bases the install is refused with "HTTPS required" and never reaches the backend', async () => {
  world.mock.setState({ update: OFFER });
  // Automatic update off, so only the click installs.
  const p = await openPage(world, { ...SIGNED_IN, local: { ...SIGNED_IN.local, pelbux_autoupdate: 'false' } });
  await p.page.getByTestId('update-install').click();
  await until(async () => (await p.page.getByTestId('update-error').count()) === 1, 'error box');
  assert.equal(await textOf(p.page, 'update-error'), 'HTTPS required');
  assert.deepEqual(await p.fake.callsOf('install_update'), []);
  assert.equal(await updateState(p), 'ready');
  // Closing hides the banner for the rest of the session.
  await p.page.getByTestId('update-close').click();
  assert.equal(await p.page.getByTestId('update-banner').count(), 0);
  assert.equal((await p.sessionStorage()).pelbux_update_dismissed, '1');
  assert.deepEqual(await p.fake.callsOf('cancel_update'), []);
  await p.close();
});

test('with the dismissed flag set no banner shows and the state is ready', async () => {
  world.mock.setState({ update: OFFER });
  const p = await openPage(world, { ...SIGNED_IN, session: { pelbux_update_dismissed: '1' } });
  await until(() => world.mock.log({ path: '/api/update/check' }).length, 'update check');
  await until(async () => (await updateState(p)) === 'ready', 'state ready');
  assert.equal(await p.page.getByTestId('update-banner').count(), 0);
  await p.close();
});

// Moves the page's paused clock forward in small steps until `cond` holds, and answers how far
// it went; the network answers in real time, so a single long jump could pass a timer that the
// answer only sets afterwards.
async function advanceUntil(page, cond, { stepMs = 250, maxMs }) {
  let ms = 0;
  while (!(await cond())) {
    assert.ok(ms < maxMs, `still waiting after ${ms} ms of page time`);
    await page.clock.runFor(stepMs);
    ms += stepMs;
    await new Promise((r) => setTimeout(r, 20));
  }
  return ms;
}

test('a failing check retries once and still gives "ready"; the 45-second retries follow', async () => {
  world.mock.addFault({ path: '/api/update/check', kind: 'status', status: 503, body: { error: 'down' } });
  const count = () => world.mock.log({ path: '/api/update/check' }).length;
  // On a clock paused from the start: real time under load must not run the 1.5-s retry (or
  // a retry right after a 45-s check) before the test has seen the check before it.
  const p = await openFrozen(world, () => count() === 1, SIGNED_IN);
  assert.equal(await updateState(p), 'checking');
  // The one retry comes 1.5 s later; then the state is "ready" although nothing answered.
  await advanceUntil(p.page, () => count() === 2, { maxMs: 10_000 });
  await until(async () => (await updateState(p)) === 'ready', 'state ready');
  // While unchecked: every 45 s, six times at most.
  for (let i = 1; i <= 6; i++) {
    await advanceUntil(p.page, () => count() === 2 * i + 1, { stepMs: 1_000, maxMs: 60_000 });
    await advanceUntil(p.page, () => count() === 2 * i + 2, { maxMs: 10_000 });
  }
  await p.page.clock.runFor(3 * 45_000);
  await new Promise((r) => setTimeout(r, 200));
  assert.equal(count(), 14);
  await p.close();
});

test('the mirror notice shows while the remembered base is the mirror, and requests go there', async () => {
  const route = JSON.stringify({ base: world.mock.mirror, at: Date.now() });
  // The start-up echo probe returns to a primary that answers, so the primary stays away here.
  world.mock.addFault({ port: 'primary', kind: 'refuse' });
  const p = await openPage(world, { ...SIGNED_IN, local: { ...SIGNED_IN.local, 'pelbux:apiroute': route } });
  await p.page.getByTestId('mirror-notice').waitFor();
  assert.equal(
    await textOf(p.page, 'mirror-notice'),
    'The primary API server is unreachable — a backup route to the server is in use.',
  );
  const check = await until(() => world.mock.log({ path: '/api/update/check' })[0], 'update check');
  assert.equal(check.port, 'mirror');
  await p.close();
});

test('the policy lets no <base> re-point the page and no form post anywhere', async () => {
  const p = await openPage(world);
  await p.page.getByTestId('signin-screen').waitFor();
  const echoes = world.mock.log({ path: '/api/echo' }).length;
  // One at a time, each removed once refused. The base may be reported more than once, and a
  // late report of it may come after the form was submitted: each step waits for its own.
  const seen = await p.page.evaluate(async (target) => {
    const until = async (directive) => {
      const got = [];
      while (!got.includes(directive)) {
        while (window.__policyViolations.length === 0) await new Promise((r) => setTimeout(r, 20));
        got.push(...window.__policyViolations.splice(0).map((v) => v.split(' ')[0]));
      }
      return got;
    };
    const base = document.createElement('base');
    base.href = 'http://127.0.0.2:9/';
    document.head.append(base);
    const first = await until('base-uri');
    base.remove();
    const form = document.createElement('form');
    form.method = 'post';
    form.action = target;
    document.body.append(form);
    form.submit();
    const second = await until('form-action');
    form.remove();
    return [...new Set([...first, ...second])].sort();
  }, `${world.mock.primary}/api/echo`);
  assert.deepEqual(seen, ['base-uri', 'form-action']);
  assert.equal(world.mock.log({ path: '/api/echo' }).length, echoes);  // the form never posted
  await p.close();
});

test('the policy admits both bases and blocks any other host', async () => {
  const p = await openPage(world);
  await p.page.getByTestId('signin-screen').waitFor();
  const results = await p.page.evaluate(async (urls) => {
    const out = [];
    for (const u of urls) out.push(await fetch(u).then((r) => r.status, () => 'blocked'));
    // The blocked request's report is this test's own: wait for it, then drop it.
    while (window.__policyViolations.length === 0) await new Promise((r) => setTimeout(r, 20));
    const seen = window.__policyViolations.splice(0);
    return { out, seen };
  }, [`${world.mock.primary}/api/echo`, `${world.mock.mirror}/api/echo`, 'http://127.0.0.2:9/api/echo']);
  assert.deepEqual(results.out, [200, 200, 'blocked']);
  assert.deepEqual(results.seen, ['connect-src http://127.0.0.2:9/api/echo']);
  await p.close();
});
