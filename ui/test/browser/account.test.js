// The account screen, the scanner's manual entry, device registration, and failover to the
// mirror with the return to the primary.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

async function openAccount(options = SIGNED_IN) {
  const p = await openPage(world, options);
  await p.page.getByTestId('nav-account').click();
  await p.page.getByTestId('account-name').waitFor();
  return p;
}

test("the account screen's figures", async () => {
  // The connect routes bring a quota default of their own; this test sets the one it reads.
  world.mock.setState({ quota: { tier: 'pro', traffic_used: 1536 * 1024 * 1024, traffic_limit: 100 * 1024 ** 3 } });
  const p = await openAccount();
  await until(async () => (await textOf(p.page, 'account-name')) === 'tester', 'profile from the service');
  assert.equal(await textOf(p.page, 'account-avatar'), 'T');
  assert.equal(await textOf(p.page, 'account-email'), 'user@pelbux.example');
  assert.equal(await textOf(p.page, 'account-tier'), 'Pro');
  assert.equal(await textOf(p.page, 'account-traffic'), '1.5 GB / 100 GB');
  assert.match(await textOf(p.page, 'account-login-via'), /Google$/);
  // The account screen asks once; the connection store's account data asks too.
  const quota = world.mock.log({ path: '/api/user/quota' });
  assert.ok(quota.length >= 1 && quota.length <= 2, `quota asked ${quota.length} times`);
  await p.close();
});

test('without a limit, in Russian, another provider and no username', async () => {
  world.mock.setState({
    quota: { tier: 'free', traffic_used: 0, traffic_limit: null },
    profiles: { 'test-token': { email: 'zed@pelbux.example', oauth_provider: 'vk' } },
  });
  const p = await openAccount({ ...SIGNED_IN, locale: 'ru-RU', local: { pelbux_user: JSON.stringify({ email: 'zed@pelbux.example' }) } });
  await until(async () => (await p.page.getByTestId('account-traffic').count()) === 1, 'quota');
  assert.equal(await textOf(p.page, 'account-traffic'), '0 Б / ∞');
  assert.equal(await textOf(p.page, 'account-avatar'), 'Z');
  await until(async () => (await p.page.getByTestId('account-login-via').count()) === 1, 'provider');
  assert.match(await textOf(p.page, 'account-login-via'), /ВКонтакте$/);
  await p.close();
});

test('sign-out from the account screen', async () => {
  const p = await openAccount();
  await p.page.getByTestId('btn-logout').click();
  await p.page.getByTestId('signin-screen').waitFor();
  assert.equal(await p.fake.secret(), null);
  assert.equal('pelbux_user' in (await p.storage()), false);
  assert.equal((await p.fake.callsOf('disconnect_vpn')).length, 0);
  await p.close();
});

async function manualEntry(p) {
  await p.page.getByTestId('btn-scan').click();
  await p.page.getByTestId('scanner-dialog').waitFor();
  // Headless Chromium has no camera: the dialog may go to manual entry by itself (a refused
  // camera) while the button to it is shown, so click it only while it stays.
  await until(async () => {
    if (await p.page.getByTestId('scanner-input').count()) return true;
    await p.page.getByTestId('scanner-manual').click({ timeout: 1_000 }).catch(() => undefined);
    return false;
  }, 'manual entry');
}

for (const [status, text] of [
  [200, 'Device linked'],
  [409, 'This code has already been used'],
  [410, 'The code has expired'],
  [404, 'Failed to link the device'],
]) {
  test(`scanner manual entry answered ${status}`, async () => {
    world.mock.setState({ authorizeCodes: { 'WXYZ-9876': status } });
    const p = await openAccount();
    await manualEntry(p);
    assert.equal(await textOf(p.page, 'scanner-title'), 'Enter the code from the screen');
    await p.page.getByTestId('scanner-input').fill('wxyz-987');
    assert.equal(await p.page.getByTestId('scanner-submit').isDisabled(), true);
    await p.page.getByTestId('scanner-input').fill('wxyz-9876');
    await p.page.getByTestId('scanner-submit').click();
    await p.page.getByTestId('scanner-dialog').getByText(text).waitFor();
    assert.deepEqual(world.mock.log({ path: '/auth/device/authorize' }).map((e) => e.body), [{ user_code: 'WXYZ-9876' }]);
    if (status === 200) {
      await p.page.getByTestId('scanner-dialog').waitFor({ state: 'detached' });
    } else {
      await p.page.getByTestId('scanner-manual').click();
      await p.page.getByTestId('scanner-input').waitFor();
    }
    await p.close();
  });
}

// The camera as the system offers it: `devices` is what the device list holds, `answer` how a
// request for the camera fails (a DOMException's name).
const cameraStub = (devices, answer) => `
  Object.defineProperty(navigator, 'mediaDevices', { configurable: true, value: {
    enumerateDevices: async () => ${JSON.stringify(devices)},
    getUserMedia: async () => { window.__cameraAsked = (window.__cameraAsked || 0) + 1; throw new DOMException('no', ${JSON.stringify(answer)}); },
  } });`;

for (const [what, lang, devices, answer, message] of [
  ['no camera device: manual entry, nothing said, the camera never asked', 'en', [], 'NotFoundError', null],
  ['no camera device, in Russian', 'ru', [], 'NotFoundError', null],
  ['a listed camera that is not there: manual entry, nothing said', 'en', [{ kind: 'videoinput', deviceId: '', label: '', groupId: '' }], 'NotFoundError', null],
  ['a refused camera: manual entry with the camera text', 'en', [{ kind: 'videoinput', deviceId: '', label: '', groupId: '' }], 'NotAllowedError', 'No camera access. Enter the code manually'],
  ['a refused camera, in Russian', 'ru', [{ kind: 'videoinput', deviceId: '', label: '', groupId: '' }], 'NotAllowedError', 'Нет доступа к камере. Введите код вручную'],
]) {
  test(`scanner: ${what}`, async () => {
    const p = await openAccount({ ...SIGNED_IN, locale: lang === 'ru' ? 'ru-RU' : 'en-US', init: cameraStub(devices, answer) });
    await p.page.getByTestId('btn-scan').click();
    await until(async () => (await p.page.getByTestId('scanner-dialog').getAttribute('data-scanner-state')) === 'manual', 'manual entry');
    await p.page.getByTestId('scanner-input').waitFor();
    if (message === null) assert.equal(await p.page.getByTestId('scanner-message').count(), 0);
    else assert.equal(await textOf(p.page, 'scanner-message'), message);
    const asked = await p.page.evaluate(() => window.__cameraAsked || 0);
    assert.equal(asked, devices.length === 0 ? 0 : 1);
    await p.close();
  });
}

test('the device is registered once per page life', async () => {
  const p = await openAccount();
  await until(() => world.mock.state().devices.length === 1, 'registration');
  const [d] = world.mock.state().devices;
  const { 'pelbux:deviceId': id } = await p.storage();
  assert.deepEqual(d, { device_uid: id, name: 'Linux', icon: 'pc' });
  // A new profile (here after a sign-in link is impossible while signed in, so a sign-out and
  // a new sign-in) does not register again.
  await p.page.getByTestId('btn-logout').click();
  await p.fake.emit('deep-link-auth', 'pelbux://auth?token=test-token');
  await p.page.getByTestId('link-signin-confirm').click();
  await p.page.getByTestId('nav-connect').waitFor();
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(world.mock.state().devices.length, 1);
  await p.close();
});

test('failover to the mirror with its notice, and back to the primary', async () => {
  world.mock.addFault({ port: 'primary', kind: 'refuse' });
  const p = await openPage(world, SIGNED_IN);
  await p.page.getByTestId('mirror-notice').waitFor();
  await until(() => world.mock.log({ path: '/api/user/profile', port: 'mirror' }).length, 'profile at the mirror');
  const route = JSON.parse((await p.storage())['pelbux:apiroute']);
  assert.equal(route.base, world.mock.mirror);

  // The mirror goes away and the primary comes back: the next request forgets the mirror,
  // moves on to the primary, and the echo probe settles on it.
  world.mock.clearFaults();
  world.mock.addFault({ port: 'mirror', kind: 'refuse' });
  await p.page.getByTestId('nav-account').click();
  await until(() => world.mock.log({ path: '/api/user/quota', port: 'primary' }).length, 'quota at the primary');
  await p.page.getByTestId('mirror-notice').waitFor({ state: 'detached' });
  await until(() => world.mock.log({ path: '/api/echo', port: 'primary' }).length >= 1, 'echo probe');
  await until(async () => JSON.parse((await p.storage())['pelbux:apiroute'] ?? '{}').base === world.mock.primary, 'primary remembered');
  await p.close();
});
