// The frame on the test build: start-up without and with a session, the title bar, the tabs,
// the language, the version line and the tray text.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());

const TABS = ['nav-connect', 'nav-stats', 'nav-logs', 'nav-settings', 'nav-account'];

test('without a token the page shows the sign-in screen and no tabs, under the policy', async () => {
  const p = await openPage(world);
  await p.page.getByTestId('signin-screen').waitFor();
  for (const id of TABS) assert.equal(await p.page.getByTestId(id).count(), 0, id);
  assert.equal(await p.page.getByTestId('mirror-notice').count(), 0);
  const calls = (await p.fake.calls()).map((c) => c.cmd);
  assert.ok(calls.includes('secret_get_token'));
  assert.deepEqual((await p.fake.callsOf('set_tray_status')).at(-1).args, { text: 'PELBUX' });
  await p.close();
});

test('with a token the tabs show in order and each opens its screen', async () => {
  const p = await openPage(world, SIGNED_IN);
  await p.page.getByTestId('nav-connect').waitFor();
  assert.equal(await p.page.getByTestId('signin-screen').count(), 0);
  const order = await p.page.locator('[data-testid^="nav-"]').evaluateAll((els) => els.map((e) => e.dataset.testid));
  assert.deepEqual(order, TABS);
  for (const id of TABS) {
    await p.page.getByTestId(id).click();
    await until(() => p.page.locator(`[data-screen="${id.slice(4)}"]`).count(), `screen of ${id}`);
  }
  await p.close();
});

test('a tab whose screen file fails to load shows the error, and trying again loads it', async () => {
  // The settings screen is a file of its own: first it fails, then it is held back, then let through.
  let mode = 'fail';
  const held = [];
  let requests = 0;
  const route = (r) => {
    requests++;
    if (mode === 'fail') return r.abort();
    held.push(r);
  };
  const p = await openPage(world, { ...SIGNED_IN, routes: [['**/assets/settings-*.js', route]] });
  await p.page.getByTestId('nav-connect').waitFor();
  await p.page.getByTestId('nav-settings').click();
  await p.page.getByTestId('screen-load-error').waitFor();
  assert.match(await textOf(p.page, 'screen-load-error'), /^Failed to load data/);
  assert.equal(await p.page.getByTestId('settings-version').count(), 0);

  mode = 'hold';
  const before = requests;
  await p.page.getByTestId('screen-load-retry').click();
  await until(() => requests > before, 'a new request for the screen file');
  await p.page.getByTestId('screen-loading').waitFor();
  assert.equal(await p.page.getByTestId('screen-load-error').count(), 0);
  for (const r of held.splice(0)) await r.continue();
  await p.page.getByTestId('settings-version').waitFor();
  assert.equal(await p.page.getByTestId('screen-loading').count(), 0);

  // Loaded once, the screen comes back at once on the next visit.
  await p.page.getByTestId('nav-connect').click();
  await p.page.getByTestId('nav-settings').click();
  assert.equal(await textOf(p.page, 'settings-version'), 'PELBUX v1.17.0');
  await p.close();
});

test('the first paint needs none of the other screens\' files; they are fetched ahead on their own', async () => {
  // Every file of the other tabs is held back: the page still draws the connect screen and tabs.
  const held = [];
  const p = await openPage(world, { ...SIGNED_IN, clock: true, routes: [['**/assets/{stats,logs,settings,account}-*.js', (r) => void held.push(r)]] });
  await p.page.getByTestId('server-list').waitFor();
  await p.page.getByTestId('nav-account').waitFor();
  await p.page.clock.runFor(2_000);
  const names = () => held.map((r) => new URL(r.request().url()).pathname.split('/').pop().split('-')[0]).sort();
  await until(() => names().length === 4, 'the other screens asked for without a click');
  assert.deepEqual(names(), ['account', 'logs', 'settings', 'stats']);
  for (const r of held.splice(0)) await r.continue();
  await p.page.getByTestId('nav-logs').click();
  await p.page.locator('[data-screen="logs"]').waitFor();
  await p.close();
});

test('title bar: minimise and close send their commands and never a drag; the bar drags', async () => {
  const p = await openPage(world);
  const bar = p.page.getByTestId('titlebar');
  await bar.waitFor();
  assert.equal(await p.page.getByTestId('btn-minimize').getAttribute('title'), 'Minimize');
  assert.equal(await p.page.getByTestId('btn-close').getAttribute('title'), 'Close');
  await p.fake.clearCalls();
  await p.page.getByTestId('btn-minimize').click();
  await p.page.getByTestId('btn-close').click();
  await bar.click({ button: 'right', position: { x: 150, y: 20 } });
  let calls = (await p.fake.calls()).filter((c) => c.cmd.startsWith('plugin:window|'));
  assert.deepEqual(calls.map((c) => [c.cmd, c.args]), [
    ['plugin:window|minimize', { label: 'main' }],
    ['plugin:window|close', { label: 'main' }],
  ]);
  await bar.click({ position: { x: 150, y: 20 } });
  calls = (await p.fake.calls()).filter((c) => c.cmd.startsWith('plugin:window|'));
  assert.deepEqual(calls.at(-1), { ...calls.at(-1), cmd: 'plugin:window|start_dragging', args: { label: 'main' } });
  await p.close();
});

test('the settings tab shows the built-in version although the version call is refused', async () => {
  const p = await openPage(world, SIGNED_IN);
  await p.page.getByTestId('nav-settings').click();
  await until(async () => (await textOf(p.page, 'settings-version')) === 'PELBUX v1.17.0', 'version line');
  assert.ok((await p.fake.callsOf('plugin:app|version')).length >= 1);
  await p.close();
});

test('a language switch redraws the texts, is stored, and re-sends the tray text', async () => {
  const p = await openPage(world, { ...SIGNED_IN, local: { ...SIGNED_IN.local, pelbux_lang: 'en' } });
  await p.page.getByTestId('nav-settings').click();
  assert.equal(await textOf(p.page, 'nav-settings'), 'Settings');
  assert.equal(await p.page.getByTestId('lang-en').getAttribute('aria-pressed'), 'true');
  const traysBefore = (await p.fake.callsOf('set_tray_status')).length;
  await p.page.getByTestId('lang-ru').click();
  await until(async () => (await textOf(p.page, 'nav-settings')) === 'Настройки', 'Russian tab label');
  assert.equal(await textOf(p.page, 'nav-account'), 'Аккаунт');
  assert.equal(await p.page.getByTestId('btn-close').getAttribute('title'), 'Закрыть');
  assert.equal(await p.page.getByTestId('lang-ru').getAttribute('aria-pressed'), 'true');
  assert.equal((await p.storage()).pelbux_lang, 'ru');
  await until(async () => (await p.fake.callsOf('set_tray_status')).length > traysBefore, 'tray text re-sent');
  // The change reaches the account presets: the comparison wakes on the stored setting's write.
  await until(() => world.mock.state().presets.payload?.locale === 'ru', 'the new language saved to the account');
  await p.close();
});

test('the language follows the browser when nothing valid is stored', async () => {
  for (const [locale, stored, label] of [
    ['ru-RU', undefined, 'Настройки'],
    ['de-DE', undefined, 'Settings'],
    ['ru-RU', 'de', 'Настройки'],
    ['ru-RU', 'en', 'Settings'],
  ]) {
    // Each page is a device of its own: without a reset the next one would take over the
    // language the previous one saved to the account presets.
    world.mock.reset();
    const local = { ...SIGNED_IN.local, ...(stored ? { pelbux_lang: stored } : {}) };
    const p = await openPage(world, { ...SIGNED_IN, local, locale });
    await p.page.getByTestId('nav-settings').waitFor();
    assert.equal(await textOf(p.page, 'nav-settings'), label, `${locale} with ${stored}`);
    // The page saves its language to the empty account presets at once. Closing it with that
    // save still in flight lets it land after the next reset, and the next page would take the
    // language over as another device's: wait until it has landed.
    const lang = label === 'Настройки' ? 'ru' : 'en';
    await until(() => world.mock.state().presets.payload?.locale === lang, `${locale} with ${stored}: language saved`);
    await p.close();
  }
});
