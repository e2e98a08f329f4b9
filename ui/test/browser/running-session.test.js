// What the page says about the session that runs, in both languages: the phone badge and route
// card follow the running session's own mode (a setting saved since applies at the next
// connect), the link to the tunnel service that drops and comes back, a session ended by the
// service's stop, and the automatic connect that waits for the service.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

const TEXTS = {
  en: {
    locale: 'en-US',
    connected: 'Connected',
    disconnected: 'Disconnected',
    error: 'Error',
    readyDesc: 'The phone answers. Press "Connect" to send the traffic through it.',
    activeDesc: 'Traffic goes through the phone',
    nextOn: 'Phone mode turns on at the next connect',
    nextOff: 'Phone mode turns off at the next connect',
    lost: 'The PELBUX tunnel service is not answering: it has stopped or is restarting. The window reconnects as soon as it runs.',
    back: 'The PELBUX tunnel service is back',
    ended: 'The connection ended: the PELBUX tunnel service stopped',
  },
  ru: {
    locale: 'ru-RU',
    connected: 'Подключено',
    disconnected: 'Отключено',
    error: 'Ошибка',
    readyDesc: 'Телефон отвечает. Нажмите «Подключить», чтобы пустить трафик через него.',
    activeDesc: 'Трафик идёт через телефон',
    nextOn: 'Режим через телефон включится при следующем подключении',
    nextOff: 'Режим через телефон выключится при следующем подключении',
    lost: 'Служба туннеля PELBUX не отвечает: она остановлена или перезапускается. Окно подключится к ней, как только она заработает.',
    back: 'Служба туннеля PELBUX снова на связи',
    ended: 'Соединение прервано: служба туннеля PELBUX остановилась',
  },
};

const GONE = { error: 'служба туннеля PELBUX не запущена: запустите pelbux-engine и повторите попытку', kind: 'EngineUnavailable' };
const PROBES = { '127.0.0.11': { tcp_ms: 40, tls_ms: 60 }, '127.0.0.12': { tcp_ms: 300, tls_ms: 320 } };

function open(lang, { backend = {}, local = {}, ...rest } = {}) {
  return openPage(world, {
    ...SIGNED_IN,
    ...rest,
    locale: TEXTS[lang].locale,
    backend: { ...SIGNED_IN.backend, probe: PROBES, ...backend },
    local: { ...SIGNED_IN.local, ...local },
  });
}

const status = (p) => textOf(p.page, 'status-text');
const count = (p, id) => p.page.getByTestId(id).count();

async function toggleOnPhoneScreen(p) {
  await p.page.getByTestId('nav-settings').click();
  await p.page.getByTestId('entry-phone').click();
  await p.page.getByTestId('phone-toggle').waitFor();
  await until(async () => (await p.page.locator('[data-search]').getAttribute('data-search')) === 'ready', 'the phone found');
  await p.page.getByTestId('phone-toggle').click();
}

for (const lang of ['en', 'ru']) {
  const T = TEXTS[lang];

  test(`${lang}: while connected the badge and the route card follow the session's mode; a changed setting applies at the next connect`, async () => {
    // Phone mode saved off with a phone found: the session that comes up is a direct one.
    const p = await open(lang, {
      backend: {
        phone: { enabled: false, host: '192.168.43.1', port: 1080 },
        answers: { connect_vpn: { value: null }, detect_phone_gateway: { value: '192.168.43.1' }, test_phone_proxy: { value: 30 } },
      },
    });
    await until(async () => (await count(p, 'server-tile')) === 2, 'the server list');
    await p.page.getByTestId('connect-button').click();
    await until(async () => (await status(p)) === T.connected, 'connected directly');

    // Switched on while connected: the phone screen does not claim the traffic goes through
    // the phone, and says when the setting applies.
    await toggleOnPhoneScreen(p);
    await until(async () => (await count(p, 'phone-next')) === 1, 'the next-connect line');
    assert.equal(await textOf(p.page, 'phone-next'), T.nextOn);
    await until(async () => (await p.page.locator('[data-search]').getAttribute('data-search')) === 'ready', 'searched again');
    assert.equal(await textOf(p.page, 'phone-status-desc'), T.readyDesc);
    // The connect screen keeps the server and its list: the traffic still goes direct.
    await p.page.getByTestId('nav-connect').click();
    await p.page.getByTestId('status-server').waitFor();
    assert.equal(await count(p, 'phone-badge'), 0);
    assert.equal(await count(p, 'phone-card'), 0);
    assert.equal(await count(p, 'server-tile'), 2);
    assert.equal(await textOf(p.page, 'phone-next'), T.nextOn);

    // The next connect takes the setting: the phone badge and card, and no next-connect line.
    await p.page.getByTestId('connect-button').click();
    await until(async () => (await status(p)) === T.disconnected, 'disconnected');
    await p.page.getByTestId('connect-button').click();
    await until(async () => (await status(p)) === T.connected, 'connected through the phone');
    await p.page.getByTestId('phone-card').waitFor();
    await p.page.getByTestId('phone-badge').waitFor();
    assert.equal(await count(p, 'phone-next'), 0);
    assert.equal((await p.fake.callsOf('connect_vpn')).length, 2);

    // Switched off while the phone session runs: the phone screen still says the traffic goes
    // through the phone, and the connect screen still shows the phone.
    await toggleOnPhoneScreen(p);
    await until(async () => (await count(p, 'phone-next')) === 1, 'the next-connect line');
    assert.equal(await textOf(p.page, 'phone-next'), T.nextOff);
    assert.equal(await textOf(p.page, 'phone-status-desc'), T.activeDesc);
    await p.page.getByTestId('nav-connect').click();
    await p.page.getByTestId('phone-card').waitFor();
    await p.page.getByTestId('phone-badge').waitFor();
    assert.equal(await count(p, 'status-server'), 0);
    assert.equal(await textOf(p.page, 'phone-next'), T.nextOff);
    // The 4-s poll (the backend's word on the session) keeps it so.
    await new Promise((r) => setTimeout(r, 4_500));
    await p.page.getByTestId('phone-card').waitFor();
    assert.equal(await textOf(p.page, 'phone-next'), T.nextOff);

    // Disconnected, the saved setting is what the screen shows: the server list again.
    await p.page.getByTestId('connect-button').click();
    await until(async () => (await status(p)) === T.disconnected, 'disconnected');
    await until(async () => (await count(p, 'server-tile')) === 2, 'the server list back');
    assert.equal(await count(p, 'phone-next'), 0);
    assert.equal(await count(p, 'phone-card'), 0);
    await p.close();
  });

  test(`${lang}: the link to the tunnel service drops and comes back; a connected session is shown as ended by the service`, async () => {
    const p = await open(lang, { clock: true, backend: { answers: { connect_vpn: { value: null } } } });
    await until(async () => (await count(p, 'server-tile')) === 2, 'the server list');
    await p.page.getByTestId('connect-button').click();
    await until(async () => (await status(p)) === T.connected, 'connected');
    assert.equal(await count(p, 'engine-notice'), 0);

    // The service stops: every call now finds no service, and the window says its link dropped.
    await p.fake.answer('get_vpn_state', GONE);
    await p.fake.answer('connect_vpn', GONE);
    await p.fake.emit('engine-link', { up: false });
    await p.page.getByTestId('engine-notice').waitFor();
    assert.equal(await p.page.getByTestId('engine-notice').getAttribute('data-engine-link'), 'down');
    assert.equal(await textOf(p.page, 'engine-notice'), T.lost);
    await until(async () => (await status(p)) === T.error, 'the session ended');
    assert.equal(await textOf(p.page, 'notice-error'), T.ended);
    assert.equal((await p.fake.callsOf('disconnect_vpn')).length, 0, 'not a disconnect of the user');
    // The poll meanwhile keeps the reason on screen, and the notice stands on every tab.
    await p.page.clock.runFor(4_500);
    await until(async () => (await status(p)) === T.disconnected, 'no tunnel');
    assert.equal(await textOf(p.page, 'notice-error'), T.ended);
    await p.page.getByTestId('nav-settings').click();
    assert.equal(await textOf(p.page, 'engine-notice'), T.lost);

    // Back: told at once, for a few seconds. The new service runs no session.
    await p.fake.answer('get_vpn_state', { value: { running: false, starting: false, sessionSince: null, health: null, alwaysOn: false, lastError: null, desired: false, phoneMode: null } });
    await p.fake.emit('engine-link', { up: true });
    await until(async () => (await p.page.getByTestId('engine-notice').getAttribute('data-engine-link')) === 'up', 'back');
    assert.equal(await textOf(p.page, 'engine-notice'), T.back);
    await p.page.clock.runFor(7_000);
    await until(async () => (await count(p, 'engine-notice')) === 0, 'the notice gone');
    await p.close();
  });
}

test('the automatic connect at start waits for a missing service and connects when it comes', async () => {
  const p = await open('en', {
    local: { pelbux_autoconnect: 'true' },
    backend: { answers: { get_vpn_state: GONE, connect_vpn: GONE } },
  });
  await p.page.getByTestId('engine-notice').waitFor();
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'the automatic connect tried');
  await until(async () => (await status(p)) === TEXTS.en.error || (await status(p)) === TEXTS.en.disconnected, 'failed');
  await new Promise((r) => setTimeout(r, 500));
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 1, 'no attempt into a missing service');

  await p.fake.answer('get_vpn_state', null);
  await p.fake.answer('connect_vpn', { value: null });
  await p.fake.emit('engine-link', { up: true });
  await until(async () => (await status(p)) === TEXTS.en.connected, 'connected once the service is there');
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 2);
  assert.equal(await textOf(p.page, 'engine-notice'), TEXTS.en.back);
  await p.close();
});
