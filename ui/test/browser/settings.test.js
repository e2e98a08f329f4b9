// The settings root and the tunnelling screen against the fake backend and the mock service:
// kill-switch buttons (answering and unimplemented), the not-armed notice while connected,
// launch at login turned back on failure, the rule saves' debounce, the 409 copy and importing
// the preset twice.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

const RUNNING = { value: { running: true, starting: false, sessionSince: null, health: null, alwaysOn: false, lastError: null, desired: true } };

async function openSettings(opts = {}) {
  const p = await openPage(world, { ...SIGNED_IN, ...opts, backend: { ...SIGNED_IN.backend, ...(opts.backend || {}) } });
  await p.page.getByTestId('nav-settings').click();
  await p.page.getByTestId('ks-mode-off').waitFor();
  return p;
}

const pressed = (p, id) => p.page.getByTestId(id).getAttribute('aria-pressed');

test('kill-switch buttons: shown at once, stored, sent, then asked again; also when the command fails', async () => {
  const p = await openSettings({ local: { pelbux_killswitch: 'true' } });
  // The stored older flag counts as "standard" until the backend answers "off".
  await until(async () => (await pressed(p, 'ks-mode-off')) === 'true', 'the backend mode');
  assert.equal(await textOf(p.page, 'ks-desc'), 'No blocking: if the tunnel drops, traffic goes direct');
  await p.fake.clearCalls();
  await p.page.getByTestId('ks-mode-standard').click();
  assert.equal(await pressed(p, 'ks-mode-standard'), 'true');
  await until(async () => (await p.fake.callsOf('ks_get_mode')).length === 1, 'a fresh ks_get_mode');
  const names = (await p.fake.calls()).map((c) => c.cmd).filter((c) => c.startsWith('ks_'));
  assert.deepEqual(names, ['ks_set_mode', 'ks_get_mode']);
  assert.deepEqual((await p.fake.callsOf('ks_set_mode'))[0].args, { mode: 'standard' });
  const local = await p.storage();
  assert.equal(local.pelbux_ks_mode, 'standard');
  assert.equal('pelbux_killswitch' in local, false);
  assert.equal(await textOf(p.page, 'ks-desc'), 'If the tunnel drops, internet is blocked until the connection recovers');
  assert.equal(await pressed(p, 'ks-mode-standard'), 'true');

  // Unimplemented: the choice shows at once, and the backend's answer (still "standard") wins.
  await p.page.evaluate(() => {
    window.__fakeBackend.unimplemented('ks_set_mode');
    window.__fakeBackend.hold('ks_get_mode');
  });
  await p.fake.clearCalls();
  await p.page.getByTestId('ks-mode-lockdown').click();
  assert.equal(await pressed(p, 'ks-mode-lockdown'), 'true');
  assert.equal((await p.storage()).pelbux_ks_mode, 'lockdown');
  await until(async () => (await p.fake.pending('ks_get_mode')) === 1, 'ks_get_mode after the failure');
  await p.fake.release('ks_get_mode');
  await until(async () => (await pressed(p, 'ks-mode-standard')) === 'true', 'the backend mode again');
  assert.equal(await p.page.getByTestId('ks-warning').count(), 0, 'no notice while disconnected');
  await p.close();
});

test('ksNotArmedWarn stands while connected with the kill switch on, and goes with "off"', async () => {
  const p = await openSettings({ backend: { answers: { get_vpn_state: RUNNING } } });
  await p.page.getByTestId('ks-mode-standard').click();
  await p.page.getByTestId('ks-warning').waitFor();
  assert.equal(await textOf(p.page, 'ks-warning'), 'Blocking rules are not active — reconnect or switch the mode');
  await p.page.getByTestId('ks-mode-off').click();
  await until(async () => (await p.page.getByTestId('ks-warning').count()) === 0, 'notice gone');
  await p.close();
});

test('launch at login shows the new value at once and is turned back on failure', async () => {
  const p = await openSettings({ backend: { hold: ['toggle_autostart'], answers: { toggle_autostart: { error: 'no autostart dir' } } } });
  const sw = p.page.getByTestId('autostart-switch');
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await sw.click();
  assert.equal(await sw.getAttribute('aria-checked'), 'true');
  assert.deepEqual((await p.fake.callsOf('toggle_autostart'))[0].args, { enable: true });
  await p.fake.release('toggle_autostart');
  await until(async () => (await sw.getAttribute('aria-checked')) === 'false', 'turned back');
  await p.close();
});

async function openRules(opts) {
  const p = await openSettings(opts);
  await p.page.getByTestId('entry-tunnel').click();
  await p.page.getByTestId('rules-source-personal').waitFor();
  await until(() => world.mock.log({ method: 'GET', path: '/api/user/tunnel-rules' }).length >= 1, 'rules fetched');
  await until(async () => (await p.page.getByTestId('rules-save-status').count()) === 1, 'the screen');
  return p;
}
const items = (p) =>
  p.page.getByTestId('rule-item').evaluateAll((els) => els.map((e) => ({ ...e.dataset })));

test('three quick rule changes give one PUT 500 ms after the last; the saved status follows', async () => {
  // One stored rule, so the screen shows when the loaded list is drawn.
  const kept = { id: 'k1', kind: 'domain', value: 'kept.example', target: 'proxy', enabled: false };
  world.mock.setState({ tunnelRules: { enabled: false, mode: 'full', ignorePreset: false, rules: [kept], rev: 1 } });
  const p = await openRules({ clock: true });
  // The screen redraws from the store only once its own start has run (its subscription waits
  // for a display frame, which a paused clock never gives): wait for the loaded list before
  // the clock stops, then page time moves only when the test moves it.
  await until(async () => (await p.page.getByTestId('rule-item').count()) === 1, 'the loaded list');
  await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1_000);
  await p.page.getByTestId('rules-source-personal').click();
  await p.page.getByTestId('rules-input').fill('example.com');
  await p.page.getByTestId('rules-input').press('Enter');
  await p.page.getByTestId('rules-target-direct').click();
  await p.page.getByTestId('rules-input').fill('10.0.0.0/8');
  await p.page.getByTestId('rules-add').click();
  assert.equal(await p.page.getByTestId('rules-save-status').getAttribute('data-status'), 'saving');
  await p.page.clock.runFor(499);
  assert.equal(world.mock.log({ method: 'PUT', path: '/api/user/tunnel-rules' }).length, 0);
  await p.page.clock.runFor(2);
  const puts = await until(() => {
    const l = world.mock.log({ method: 'PUT', path: '/api/user/tunnel-rules' });
    return l.length ? l : null;
  }, 'the PUT');
  await p.page.clock.runFor(2_000);
  assert.equal(world.mock.log({ method: 'PUT', path: '/api/user/tunnel-rules' }).length, 1);
  const body = puts[0].body;
  assert.equal(body.enabled, true);
  assert.equal(body.rev, 1);
  assert.deepEqual(body.rules.map((r) => [r.value, r.kind, r.target, r.enabled]), [
    ['kept.example', 'domain', 'proxy', false],
    ['example.com', 'domain', 'proxy', true],
    ['10.0.0.0/8', 'ip', 'direct', true],
  ]);
  await until(async () => (await p.page.getByTestId('rules-save-status').getAttribute('data-status')) === 'saved', 'saved');
  assert.deepEqual((await items(p)).map((i) => [i.value, i.kind, i.target, i.enabled]), [
    ['kept.example', 'domain', 'proxy', 'false'],
    ['example.com', 'domain', 'proxy', 'true'],
    ['10.0.0.0/8', 'ip', 'direct', 'true'],
  ]);
  await p.close();
});

test('a save after another device changed the rules takes the service copy and shows the notice', async () => {
  world.mock.setState({ tunnelRules: { enabled: true, mode: 'full', ignorePreset: false, rules: [], rev: 1 } });
  const p = await openRules();
  await p.page.getByTestId('rules-input').fill('mine.example');
  // Another device saves in the meantime.
  world.mock.setState({
    tunnelRules: { enabled: true, mode: 'selective', ignorePreset: false, rev: 7, rules: [{ id: 'o1', kind: 'domain', value: 'other.example', target: 'direct', enabled: true }] },
  });
  await p.page.getByTestId('rules-input').press('Enter');
  await p.page.getByTestId('rules-conflict').waitFor();
  assert.equal(await textOf(p.page, 'rules-conflict'), 'Rules changed on another device — a fresh version was loaded');
  assert.deepEqual((await items(p)).map((i) => [i.value, i.target]), [['other.example', 'direct']]);
  assert.equal(await pressed(p, 'rules-mode-selective'), 'true');
  assert.equal(await p.page.getByTestId('rules-save-status').getAttribute('data-status'), 'idle');
  await p.page.getByTestId('rules-conflict-close').click();
  assert.equal(await p.page.getByTestId('rules-conflict').count(), 0);
  // The next change is saved on the service's revision.
  await p.page.getByTestId('rule-toggle').click();
  await until(async () => (await p.page.getByTestId('rules-save-status').getAttribute('data-status')) === 'saved', 'saved');
  assert.equal(world.mock.state().tunnelRules.rev, 8);
  await p.close();
});

test('importing the preset twice adds each domain and target pair once and turns the overlay off', async () => {
  world.mock.setState({ tunnelRules: { enabled: true, mode: 'full', ignorePreset: false, rules: [], rev: 1 } });
  const p = await openRules();
  assert.equal(await p.page.getByTestId('rules-preset-switch').getAttribute('aria-checked'), 'true');
  await p.page.getByTestId('rules-import').click();
  await until(async () => (await p.page.getByTestId('rule-item').count()) === 5, 'five imported rules');
  await p.page.getByTestId('rules-import').click();
  await until(() => world.mock.log({ path: '/api/vpn/domain-rules' }).length === 2, 'second import');
  await until(async () => (await p.page.getByTestId('rules-save-status').getAttribute('data-status')) === 'saved', 'saved');
  assert.deepEqual((await items(p)).map((i) => `${i.value}>${i.target}`), [
    'yandex.ru>direct', 'vk.com>direct', 'youtube.com>proxy', 'vk.com>proxy', 'kinopoisk.ru>proxy-noloc',
  ]);
  assert.equal(await p.page.getByTestId('rules-preset-switch').getAttribute('aria-checked'), 'false');
  assert.equal(world.mock.state().tunnelRules.rules.length, 5);
  await p.close();
});

test('with the server source chosen the rules section ignores input', async () => {
  const p = await openRules();
  assert.equal(await pressed(p, 'rules-source-server'), 'true');
  assert.equal(await p.page.getByTestId('rules-add').isDisabled(), true);
  assert.equal(await p.page.getByTestId('rules-input').isDisabled(), true);
  await p.close();
});
