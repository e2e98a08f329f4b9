// The interface as a person meets it, at the product window's 420 × 680 in both languages: a
// service that cannot be reached at the first start, a restart with the service down, a connect
// through which nothing passes, backend failures on the English page, and the screens that must
// look finished (gaps, scroll, full names, aligned columns, keyboard reach, titles).
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

const WINDOW = { width: 420, height: 680 };
const RUNNING = { value: { running: true, starting: false, sessionSince: null, health: null, alwaysOn: false, lastError: null, desired: true } };
const PROBES = { '127.0.0.11': { tcp_ms: 40, tls_ms: 60 }, '127.0.0.12': { tcp_ms: 180, tls_ms: 200 } };
const LANGS = ['ru', 'en'];

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

function start(lang, extra = {}) {
  return {
    viewport: WINDOW,
    ...SIGNED_IN,
    ...extra,
    backend: { ...SIGNED_IN.backend, probe: PROBES, ...(extra.backend || {}) },
    local: { ...SIGNED_IN.local, pelbux_lang: lang, ...(extra.local || {}) },
  };
}

const tiles = (p) => p.page.getByTestId('server-tile');
async function listReady(p, n = 2) {
  await until(async () => (await tiles(p).count()) === n, `${n} server tiles`);
}
// Every service request fails as a network without the service does: the connection is cut.
const serviceDown = () => world.mock.addFault({ kind: 'refuse' });

const UNREACHABLE = {
  ru: ['Не удалось получить код', 'Сервис сейчас недоступен — проверьте подключение к интернету. Приложение продолжает попытки.'],
  en: ['Failed to get code', 'The service cannot be reached right now — check your internet connection. The app keeps trying.'],
};

for (const lang of LANGS) {
  for (const [what, fault] of [
    ['cut off', { kind: 'refuse' }],
    ['answering 503 with a bare status line', { kind: 'nonjson', status: 503, body: 'Service Unavailable' }],
  ]) {
    test(`first start with the service ${what}: our words, no engine text, and it keeps trying (${lang})`, async () => {
      world.mock.addFault(fault);
      const p = await openPage(world, { viewport: WINDOW, locale: lang === 'ru' ? 'ru-RU' : 'en-US' });
      await p.page.getByTestId('signin-unreachable').waitFor();
      assert.equal(await textOf(p.page, 'signin-error'), UNREACHABLE[lang][0]);
      assert.equal(await textOf(p.page, 'signin-unreachable'), UNREACHABLE[lang][1]);
      const body = await p.page.locator('body').innerText();
      for (const raw of ['Load failed', 'Failed to fetch', 'Service Unavailable', 'network error', 'HTTP 503']) {
        assert.ok(!body.includes(raw), `"${raw}" on screen`);
      }
      // The service comes back: the page asks again by itself and shows a code.
      const asked = world.mock.log({ path: '/auth/device/code' }).length;
      world.mock.clearFaults();
      await p.page.getByTestId('signin-code').waitFor({ timeout: 10_000 });
      assert.ok(world.mock.log({ path: '/auth/device/code' }).length > asked);
      assert.equal(await p.page.getByTestId('signin-unreachable').count(), 0);
      await p.close();
    });
  }
}

test('a code request the service refuses in its own words shows those words, without our line', async () => {
  world.mock.setState({ deviceCodeFailure: { status: 429, body: { error: 'Too many requests from this device' } } });
  const p = await openPage(world, { viewport: WINDOW });
  await p.page.getByTestId('signin-screen').getByText('Too many requests from this device').waitFor();
  assert.equal(await p.page.getByTestId('signin-unreachable').count(), 0);
  await p.close();
});

test('offline restart: every service request failing, the cached configuration and key connect after a reload', async () => {
  const p = await openPage(world, start('ru', { backend: { answers: { connect_vpn: { value: null } } } }));
  await listReady(p);
  // Online once: the account data and a configuration reach the caches.
  await p.page.getByTestId('orb').click();
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'the first connect');
  await until(async () => (await p.storage())['pelbux:lastcc:1'] !== undefined, 'the configuration cache');
  const key = JSON.parse((await p.storage())['pelbux:vpncache']).key;
  assert.equal(key.vless_key, '11111111-2222-3333-4444-555555555555');

  serviceDown();
  await p.page.reload();
  await listReady(p);
  await p.page.getByTestId('orb').click();
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'connect_vpn after the restart', { timeoutMs: 15_000 });
  const [call] = await p.fake.callsOf('connect_vpn');
  assert.equal(call.args.configSource, 'cache');
  assert.equal(call.args.vlessUuid, '11111111-2222-3333-4444-555555555555');
  assert.equal(JSON.parse(call.args.connectConfig).mainServer.id, 'nl1');
  await until(async () => (await textOf(p.page, 'status-text')) === 'Подключено', 'connected from the caches');
  await p.close();
});

test('the sign-out drops the key record with its id and keeps the server list', async () => {
  const p = await openPage(world, start('en'));
  await listReady(p);
  await until(async () => JSON.parse((await p.storage())['pelbux:vpncache'] ?? '{}').key?.vless_key !== undefined, 'the cached key');
  await p.page.getByTestId('nav-account').click();
  await p.page.getByTestId('btn-logout').click();
  await p.page.getByTestId('signin-screen').waitFor();
  const cache = JSON.parse((await p.storage())['pelbux:vpncache']);
  assert.equal(cache.key, null);
  assert.equal(cache.servers.length, 2);
  await p.close();
});

for (const lang of LANGS) {
  test(`a connect whose race found no path answering: blocked from the first moment, no "via Russia" (${lang})`, async () => {
    const p = await openPage(world, start(lang, { backend: { hold: ['connect_vpn'], answers: { connect_vpn: { value: null } } } }));
    await listReady(p);
    await p.page.getByTestId('orb').click();
    await until(async () => (await p.fake.pending('connect_vpn')) === 1, 'connect_vpn called');
    await p.fake.emit('vpn-stage', { stage: 'racing', done: 0, total: 1 });
    await p.fake.emit('vpn-stage', { stage: 'racing', done: 0, total: 1 });
    await p.fake.answer('get_vpn_state', RUNNING);
    await p.fake.release('connect_vpn');
    await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'blocked', 'the blocked orb');
    // Not the green look of a link that works.
    const colour = await p.page.getByTestId('status-text').evaluate((e) => getComputedStyle(e).color);
    assert.notEqual(colour, 'rgb(34, 197, 94)');
    const notice = await textOf(p.page, 'notice-link');
    assert.equal(notice, lang === 'ru'
      ? 'Трафик не проходит через сервер — возможно, блокировка провайдера. Смените сервер.'
      : 'Traffic is not passing through the server — possibly ISP blocking. Switch server.');
    const body = await p.page.locator('body').innerText();
    assert.ok(!/через Россию|via Russia/.test(body));
    // A pulse of the backend moves the look with it.
    await p.fake.emit('vpn-pulse', { level: 'ok', dpiMitm: false });
    await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'ok', 'the ok orb');
    assert.equal(await p.page.getByTestId('status-text').evaluate((e) => getComputedStyle(e).color), 'rgb(34, 197, 94)');
    await p.fake.emit('vpn-pulse', { level: 'unstable', dpiMitm: false });
    await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'unstable', 'the unstable orb');
    await p.close();
  });
}

// The engine's reading after a connect whose race found no path, as its diagnostics snapshot
// gives it: the network gone outside the tunnel as well, or the provider's interference with no
// option left.
const NO_PATH = (pub, strategy, code) => ({
  public: pub,
  diagnoses: ['Unknown'],
  at_ms: 60_000,
  session_ms: 55_000,
  traffic_alive: false,
  switches_in_session: 0,
  rungs: [{ rung: 0, verdict: 'Timeout', current: true, quarantined: false, direct: true }],
  history: [{ at_ms: 50_000, public: pub, strategy, explanation: { code, facts: [] } }],
});
const ONE_CAUSE = {
  ru: [
    [NO_PATH('Dead', 'Wait', 'NetworkGone'), 'Сети нет: трафик не проходит ни через туннель, ни мимо него.', 'Сети нет'],
    [NO_PATH('Interfered', 'GiveUp', 'NoOptionsLeft'), 'Трафик не проходит через сервер — возможно, блокировка провайдера.', 'Провайдер мешает соединению'],
  ],
  en: [
    [NO_PATH('Dead', 'Wait', 'NetworkGone'), 'No network: traffic passes neither through the tunnel nor outside it.', 'No network'],
    [NO_PATH('Interfered', 'GiveUp', 'NoOptionsLeft'), 'Traffic is not passing through the server — possibly ISP blocking.', 'Your provider is interfering with the connection'],
  ],
};

for (const lang of LANGS) {
  test(`a no-path connect with one server in the list: the connect screen and Diagnostics name one cause, and no "Switch server" (${lang})`, async () => {
    world.mock.setState({ servers: [world.mock.state().servers[0]] });
    for (const [snap, notice, net] of ONE_CAUSE[lang]) {
      const p = await openPage(world, start(lang, { backend: { hold: ['connect_vpn'], diagnostics: snap, answers: { connect_vpn: { value: null } } } }));
      await listReady(p, 1);
      await p.page.getByTestId('orb').click();
      await until(async () => (await p.fake.pending('connect_vpn')) === 1, 'connect_vpn called');
      await p.fake.emit('vpn-stage', { stage: 'racing', done: 0, total: 1 });
      await p.fake.answer('get_vpn_state', RUNNING);
      await p.fake.release('connect_vpn');
      await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'blocked', 'the blocked orb');
      await until(async () => (await textOf(p.page, 'notice-link')) === notice, `the engine's cause on the connect screen: ${notice}`);
      assert.ok(!/Смените сервер|Switch server/.test(await p.page.locator('body').innerText()), 'no other server to switch to');
      await p.page.getByTestId('nav-logs').click();
      await p.page.getByTestId('diag-net').waitFor();
      assert.equal(await textOf(p.page, 'diag-net'), net);
      await p.close();
    }
  });
}

test('the connected screen rests: the orb rings a few times after a change of its look, and nothing animates for ever', async () => {
  const p = await openPage(world, start('en', { backend: { answers: { get_vpn_state: RUNNING } } }));
  await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'ok', 'connected');
  const animations = () =>
    p.page.evaluate(() =>
      document.getAnimations().filter((a) => a.playState === 'running').map((a) => ({
        name: a.animationName ?? '', iterations: a.effect.getTiming().iterations, target: a.effect.target?.className ?? '',
      })),
    );
  const ring = (await animations()).filter((a) => a.name === 'orb-ring');
  assert.deepEqual(ring.map((a) => a.iterations), [3], 'the pulse is kept, three rings');
  await until(async () => (await animations()).length === 0, 'every animation ended', { timeoutMs: 15_000 });
  // A change of the look rings again.
  await p.fake.emit('vpn-pulse', { level: 'unstable', dpiMitm: false });
  await until(async () => (await animations()).some((a) => a.name === 'orb-ring'), 'a ring after the change');
  await p.close();
});

// Every interval the page starts and has not cleared, by its period.
const LIVE_INTERVALS = `
  window.__intervals = new Map();
  const set = window.setInterval.bind(window);
  const clear = window.clearInterval.bind(window);
  window.setInterval = (fn, ms, ...rest) => {
    const id = set(fn, ms, ...rest);
    window.__intervals.set(id, Number(ms) || 0);
    return id;
  };
  window.clearInterval = (id) => {
    window.__intervals.delete(id);
    clear(id);
  };
`;

test('the shown connected screen wakes the page on one 1-s beat; the automatic refresh adds its tick only while it is on', async () => {
  const p = await openPage(world, { ...start('en', { backend: { answers: { get_vpn_state: RUNNING } } }), init: LIVE_INTERVALS });
  await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'ok', 'connected');
  await until(async () => (await textOf(p.page, 'status-timer')) !== '', 'the connected time');
  const everySecond = () => p.page.evaluate(() => [...window.__intervals.values()].filter((ms) => ms <= 1_000).length);
  assert.equal(await textOf(p.page, 'autorefresh-toggle'), 'Auto: off');
  assert.equal(await everySecond(), 1, 'the clock and the live speed share one beat; nothing else ticks each second');
  await p.page.getByTestId('autorefresh-toggle').click();
  assert.equal(await textOf(p.page, 'autorefresh-toggle'), 'Auto: on');
  await until(async () => (await everySecond()) === 2, 'the refresh tick while it is on');
  await p.page.getByTestId('autorefresh-toggle').click();
  await until(async () => (await everySecond()) === 1, 'the refresh tick gone once it is off');
  await p.close();
});

// WebKitGTK draws a rewritten text node through its display link, which then ticks on for some
// twenty frames; a replaced node it paints from its own timer. So the connected screen's
// per-second texts (the time, and the live speed while traffic flows) come as new text nodes.
test('the connected time and the live speed change by new text nodes, never by rewriting one', async () => {
  const traffic = Array.from({ length: 40 }, (_, i) => ({ rx: 125_000 * i * (i + 1), tx: 25_000 * i * (i + 1) }));
  const p = await openPage(world, start('en', { backend: { answers: { get_vpn_state: RUNNING }, traffic } }));
  await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'ok', 'connected');
  await p.page.evaluate(() => {
    window.__rewrites = [];
    window.__added = { timer: 0, speed: 0 };
    window.__timerBoxChanged = 0;
    const timer = document.querySelector('[data-testid=status-timer]');
    const speed = document.querySelector('[data-testid=status-speed]');
    new MutationObserver((records) => {
      for (const r of records) {
        const ours = timer.contains(r.target) || speed.contains(r.target);
        if (r.type === 'childList' && r.target === timer) window.__timerBoxChanged += 1;
        if (r.type === 'characterData' && ours) window.__rewrites.push(`${r.oldValue} -> ${r.target.data}`);
        else if (r.addedNodes.length && timer.contains(r.target)) window.__added.timer += 1;
        else if (r.addedNodes.length && speed.contains(r.target)) window.__added.speed += 1;
      }
    }).observe(document.body, { subtree: true, childList: true, characterData: true, characterDataOldValue: true });
  });
  const before = { timer: await textOf(p.page, 'status-timer'), speed: await textOf(p.page, 'status-speed') };
  await until(async () => (await p.page.evaluate(() => window.__added.timer)) >= 2, 'two ticks of the clock');
  await until(async () => (await textOf(p.page, 'status-speed')) !== before.speed, 'the live speed to change');
  const seen = await p.page.evaluate(() => ({ rewrites: window.__rewrites, added: window.__added, box: window.__timerBoxChanged }));
  assert.deepEqual(seen.rewrites, [], 'no text node rewritten in place');
  // The time's box is laid out on its own; its new text goes inside it, so the box's own
  // children stay (a change of those would lay out the column around it again).
  assert.equal(seen.box, 0, 'the contained time box keeps its own children');
  assert.ok(seen.added.speed >= 1, `the speed came as new text (${JSON.stringify(seen.added)})`);
  assert.notEqual(await textOf(p.page, 'status-timer'), before.timer);
  assert.match(await textOf(p.page, 'status-speed'), /^↓ \S.* ↑ \S/);
  await p.close();
});

test('a race with a path answering connects in the green look; the orb has no link mark while not connected', async () => {
  const p = await openPage(world, start('en', { backend: { hold: ['connect_vpn'], answers: { connect_vpn: { value: null } } } }));
  await listReady(p);
  assert.equal(await p.page.getByTestId('orb').getAttribute('data-link'), null);
  await p.page.getByTestId('orb').click();
  await until(async () => (await p.fake.pending('connect_vpn')) === 1, 'connect_vpn called');
  await p.fake.emit('vpn-stage', { stage: 'racing', done: 1, total: 2 });
  await p.fake.answer('get_vpn_state', RUNNING);
  await p.fake.release('connect_vpn');
  await until(async () => (await p.page.getByTestId('orb').getAttribute('data-link')) === 'ok', 'the ok orb');
  assert.equal(await p.page.getByTestId('notice-link').count(), 0);
  await p.close();
});

// The failures the English page can meet, each as the backend sends it: [command, kind,
// Russian text]. The English text is the page's own per kind.
const FAILURES = [
  ['connect_vpn', 'Permission', 'Не хватает прав администратора. Закройте PELBUX и запустите его от имени администратора.'],
  ['connect_vpn', 'TunDriver', 'Не удалось создать сетевой адаптер PELBUX: система не дала установить драйвер.'],
  ['connect_vpn', 'AdapterDown', 'Сетевой адаптер PELBUX не поднялся.'],
  ['connect_vpn', 'Routes', 'Не удалось прочитать или изменить сетевые маршруты системы.'],
  ['connect_vpn', 'Network', 'Сеть на компьютере недоступна или сменилась.'],
  ['connect_vpn', 'PortBusy', 'Локальный порт занят другой программой.'],
  ['connect_vpn', 'CoreFailed', 'Не удалось запустить ядро подключения.'],
  ['connect_vpn', 'FilesDamaged', 'Ядро подключения не найдено: переустановите приложение.'],
  ['connect_vpn', 'FullTunnelUnsupported', 'Включён системный IPv6 — с ним полный туннель работать не будет. Отключите IPv6 и попробуйте снова.'],
  ['connect_vpn', 'ConnectFailed', 'Не удалось подключиться.'],
  ['connect_vpn', 'ConnectCancelled', 'Подключение отменено.'],
  ['connect_vpn', 'EngineUnavailable', 'Служба PELBUX не запущена.'],
  ['connect_vpn', 'EngineNotMember', 'Вы не в группе pelbux.'],
  ['connect_vpn', 'SomeFutureKind', 'Новая ошибка.'],
];
const ENGLISH = {
  Permission: 'PELBUX lacks administrator rights. Close PELBUX and start it as administrator.',
  TunDriver: 'Could not create the PELBUX network adapter. Restart the computer and try again.',
  AdapterDown: 'The PELBUX network adapter did not come up. Connect again; if that does not help, restart the computer.',
  Routes: "Could not read or change the system's network routes. Turn off other VPN programs and try again.",
  Network: 'The network is unavailable or has changed, or the phone did not answer. Check the internet and connect again.',
  PortBusy: 'A local port is taken by another program. Close other VPN clients and connect again.',
  CoreFailed: 'Could not start the connection core. Restart PELBUX; if that does not help, reinstall the app.',
  FilesDamaged: 'PELBUX files are missing or damaged. Reinstall the app.',
  FullTunnelUnsupported: 'System IPv6 is on, and the full tunnel cannot work with it. Turn IPv6 off and try again.',
  ConnectFailed: 'Could not connect. Try again, and if the error repeats, send the logs to support.',
  ConnectCancelled: 'The connect was cancelled: the tunnel was disconnected while it was being set up.',
  EngineUnavailable: 'The PELBUX tunnel service is not running. Start it (sudo systemctl enable --now pelbux-engine.service) and try again.',
  EngineNotMember: 'You are not in the group pelbux, and the PELBUX tunnel service serves only its members. Add yourself to it (sudo usermod -aG pelbux $USER), then sign out and sign in again.',
  SomeFutureKind: 'The app could not finish this. Try again; if it keeps failing, send the logs to support.',
  NoLogs: 'There are no logs to export.',
  ExportWriteFailed: 'Could not save the log file. Choose another folder and try again.',
  PhoneProxy: 'The phone did not answer as a proxy. Check its address, port and login.',
};

for (const lang of LANGS) {
  test(`backend failures of every kind: the ${lang === 'en' ? "page's English text" : "backend's text unchanged"} (${lang})`, async () => {
    const p = await openPage(world, start(lang));
    await listReady(p);
    for (const [cmd, kind, ru] of FAILURES) {
      await p.fake.answer(cmd, { error: ru, kind });
      await p.page.getByTestId('orb').click();
      const want = lang === 'ru' ? ru : ENGLISH[kind];
      await until(async () => (await p.page.getByTestId('notice-error').count()) === 1 && (await textOf(p.page, 'notice-error')) === want, `${kind}: ${want}`);
    }
    // The log export with nothing to export.
    await p.fake.answer('export_vpn_logs', { error: 'Нет логов для экспорта', kind: 'NoLogs' });
    await p.page.getByTestId('nav-logs').click();
    await p.page.getByTestId('diag-tab-logs').click();
    await p.page.getByTestId('logs-export').click();
    await until(async () => (await p.page.getByTestId('logs-notice').count()) === 1, 'the export notice');
    assert.equal(await textOf(p.page, 'logs-notice'), lang === 'ru' ? 'Нет логов для экспорта' : ENGLISH.NoLogs);
    // A folder that would not take the file; the page asks in its own language each time.
    const unwritable = 'Не удалось сохранить файл журнала. Выберите другую папку и попробуйте снова.';
    await p.fake.answer('export_vpn_logs', { error: unwritable, kind: 'ExportWriteFailed' });
    await p.page.getByTestId('logs-export').click();
    const wantWrite = lang === 'ru' ? unwritable : ENGLISH.ExportWriteFailed;
    await until(async () => (await textOf(p.page, 'logs-notice')) === wantWrite, `ExportWriteFailed: ${wantWrite}`);
    const exports = await p.fake.callsOf('export_vpn_logs');
    assert.deepEqual(exports.map((c) => c.args.locale), [lang, lang]);
    // A dismissed save dialog stays silent in both languages.
    await p.fake.answer('export_vpn_logs', { error: 'Отменено', kind: 'Cancelled' });
    await p.page.getByTestId('logs-export').click();
    await until(async () => (await p.page.getByTestId('logs-notice').count()) === 1, 'the earlier notice still there');
    await p.close();
  });
}

test('the phone test refused by the backend reads in English on the English page', async () => {
  const p = await openPage(world, start('en', {
    backend: {
      answers: {
        detect_phone_gateway: { value: '192.168.43.1' },
        test_phone_proxy: { error: 'Телефон не ответил на приветствие SOCKS5', kind: 'PhoneProxy' },
      },
    },
  }));
  await p.page.getByTestId('nav-settings').click();
  await p.page.getByTestId('entry-phone').click();
  await p.page.getByText(ENGLISH.PhoneProxy).waitFor();
  await p.close();
});

for (const lang of LANGS) {
  test(`the screens look finished (${lang})`, async () => {
    const [base] = world.mock.state().servers;
    world.mock.setState({
      servers: [
        { ...base, id: 'nl1', name: 'nl-1', host: '127.0.0.11', active_users: 12, active_devices: 4000 },
        { ...base, id: 'nl2', name: 'nl-2', host: '127.0.0.12', active_users: 1234 },
        { ...base, id: 'de1', name: 'de-1', host: '127.0.0.13', active_devices: 7 },
      ],
    });
    const snapshot = {
      public: 'Clean', at_ms: 100_000, session_ms: 90_000, traffic_alive: true, switches_in_session: 0,
      rungs: [{ rung: 0, verdict: { Ok: { ms: 80 } }, current: true, quarantined: false, direct: false }],
      history: [{ at_ms: 90_000, public: 'Clean', strategy: 'Hold', explanation: { code: 'ChannelClean', facts: [] } }],
    };
    const p = await openPage(world, start(lang, { backend: { diagnostics: snapshot, probe: { ...PROBES, '127.0.0.13': { tcp_ms: 1234, tls_ms: 1300 } } } }));
    await listReady(p, 3);
    await until(async () => (await p.page.getByTestId('server-latency').allTextContents()).every((x) => /ms$/.test(x)), 'latency figures');

    // The list: pin, latency and both counts at one x on every row.
    const columns = await tiles(p).evaluateAll((ts) =>
      ts.map((t) => {
        const x = (sel) => {
          const e = t.querySelector(sel);
          return e ? Math.round(e.getBoundingClientRect().left) : null;
        };
        return { pin: x('[data-testid="server-pin"]'), latency: x('[data-testid="server-latency"]'), users: x('[data-kind="users"]'), devices: x('[data-kind="devices"]') };
      }),
    );
    for (const col of ['pin', 'latency', 'users', 'devices']) {
      const xs = [...new Set(columns.map((c) => c[col]).filter((v) => v !== null))];
      assert.equal(xs.length, 1, `${col} at ${xs.join(', ')}`);
    }

    // Keyboard: the tiles are buttons in the tab order; Enter selects, the ring is the accent.
    const selects = p.page.getByTestId('server-select');
    assert.equal(await selects.count(), 3);
    await selects.nth(0).focus();
    await p.page.keyboard.press('Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.testid), 'server-pin');
    await p.page.keyboard.press('Tab');
    assert.equal(await p.page.evaluate(() => document.activeElement?.dataset.testid), 'server-select');
    const target = await p.page.evaluate(() => document.activeElement.closest('[data-testid="server-tile"]').dataset.serverId);
    await p.page.keyboard.press('Enter');
    await until(async () => (await p.page.locator(`[data-server-id="${target}"]`).getAttribute('data-selected')) === 'true', 'selected by Enter');
    const ring = await p.page.evaluate(() => {
      const s = getComputedStyle(document.activeElement);
      return `${s.outlineStyle} ${s.outlineColor}`;
    });
    assert.equal(ring, 'solid rgb(230, 0, 18)');

    // The grid: both Dutch servers keep their numbers in full.
    await p.page.getByTestId('view-toggle').click();
    await p.page.locator('.server-list.grid').waitFor();
    const names = await p.page.getByTestId('server-name').evaluateAll((ns) =>
      ns.map((n) => ({ text: n.textContent, cut: n.scrollWidth > n.clientWidth + 1 || n.scrollHeight > n.clientHeight + 1 })),
    );
    assert.deepEqual(names.filter((n) => n.cut), []);
    assert.ok(names.some((n) => n.text.endsWith('#2')));

    // Diagnostics: the cards stand apart, and "why" holds its text without a hole under it.
    await p.page.getByTestId('nav-logs').click();
    await p.page.getByTestId('diag-why').waitFor();
    const cards = await p.page.locator('.diag > section').evaluateAll((ss) => ss.map((s) => s.getBoundingClientRect()).map((r) => [r.top, r.bottom]));
    for (let i = 1; i < cards.length; i++) assert.ok(cards[i][0] - cards[i - 1][1] >= 8, `gap ${i}: ${cards[i][0] - cards[i - 1][1]}`);
    const hole = await p.page.getByTestId('diag-why').evaluate((e) => e.closest('section').getBoundingClientRect().bottom - e.getBoundingClientRect().bottom);
    assert.ok(hole <= 14, `${hole} px under the explanation`);

    // Settings: a sub-screen opens at its top, its title and back button in sight.
    await p.page.getByTestId('nav-settings').click();
    await p.page.getByTestId('entry-phone').waitFor();
    await p.page.locator('.content').evaluate((c) => c.scrollTo(0, c.scrollHeight));
    assert.ok((await p.page.locator('.content').evaluate((c) => c.scrollTop)) > 0);
    await p.page.getByTestId('entry-phone').click();
    await p.page.getByTestId('phone-back').waitFor();
    assert.equal(await p.page.locator('.content').evaluate((c) => c.scrollTop), 0);
    assert.ok(await p.page.getByTestId('phone-back').evaluate((b) => b.getBoundingClientRect().top >= document.querySelector('.content').getBoundingClientRect().top));

    // The scanner's title follows its state.
    await p.page.getByTestId('phone-back').click();
    await p.page.getByTestId('nav-account').click();
    await p.page.getByTestId('btn-scan').click();
    await p.page.getByTestId('scanner-dialog').waitFor();
    const scanning = lang === 'ru' ? 'Наведите камеру на QR-код' : 'Point the camera at the QR code';
    await until(async () => (await p.page.getByTestId('scanner-dialog').getAttribute('data-scanner-state')) === 'manual', 'manual entry (no camera here)');
    const manualTitle = await textOf(p.page, 'scanner-title');
    assert.notEqual(manualTitle, scanning);
    assert.equal(manualTitle, lang === 'ru' ? 'Введите код с экрана' : 'Enter the code from the screen');
    await p.close();
  });
}

test('the spinner of "opening the browser" shows on the accent button; one rule each for the shared classes', async () => {
  const p = await openPage(world, { viewport: WINDOW });
  await p.page.getByTestId('signin-code').waitFor();
  await p.page.getByTestId('signin-browser').click();
  const edge = await p.page.locator('[data-testid="signin-browser"] .spinner').evaluate((e) => {
    const s = getComputedStyle(e);
    return { top: s.borderTopColor, w: e.getBoundingClientRect().width };
  });
  assert.equal(edge.top, 'rgb(255, 255, 255)');
  assert.ok(edge.w >= 12);
  const rules = await p.page.evaluate(() => {
    const count = {};
    for (const sheet of document.styleSheets) {
      for (const r of sheet.cssRules) {
        if (r.selectorText && ['.spinner', '.btn-secondary', '.dialog', '.notice'].includes(r.selectorText)) count[r.selectorText] = (count[r.selectorText] ?? 0) + 1;
      }
    }
    return count;
  });
  assert.deepEqual(rules, { '.spinner': 1, '.btn-secondary': 1, '.dialog': 1, '.notice': 1 });
  await p.close();
});

test('states that say the right thing: the button while fetching, launch at login after full blocking, a way forward without a key', async () => {
  world.mock.addFault({ path: '/api/vpn/connect-config', kind: 'hang', times: 1 });
  const p = await openPage(world, start('ru'));
  await listReady(p);
  await p.page.getByTestId('orb').click();
  await until(async () => (await textOf(p.page, 'status-phase')) === 'Получение конфигурации…', 'fetching');
  assert.equal(await textOf(p.page, 'connect-button'), 'Подождите…');
  await p.close();

  const s = await openPage(world, start('ru'));
  await s.page.getByTestId('nav-settings').click();
  await s.page.getByTestId('autostart-switch').waitFor();
  assert.equal(await s.page.getByTestId('autostart-switch').getAttribute('aria-checked'), 'false');
  // Full blocking turns launch at login on in the backend.
  await s.fake.answer('get_autostart_status', { value: true });
  await s.page.getByTestId('ks-mode-lockdown').click();
  await until(async () => (await s.page.getByTestId('autostart-switch').getAttribute('aria-checked')) === 'true', 'the switch on at once');
  await s.close();

  world.mock.setState({ keys: [] });
  world.mock.addFault({ path: '/api/vpn/provision', kind: 'status', status: 500, body: { error: 'no' } });
  const k = await openPage(world, start('ru', { backend: { answers: { connect_vpn: { value: null } } } }));
  await listReady(k);
  await until(async () => (await k.fake.callsOf('get_vpn_state')).length > 0, 'the page started');
  await k.page.getByTestId('orb').click();
  await k.page.getByTestId('notice-reload').waitFor();
  assert.equal(await textOf(k.page, 'notice-error-text'), 'Нет ключа или сервера');
  world.mock.reset();
  await k.page.getByTestId('notice-reload').click();
  await until(async () => (await k.page.getByTestId('notice-error').count()) === 0, 'the error gone after the reload');
  await k.page.getByTestId('orb').click();
  await until(async () => (await k.fake.callsOf('connect_vpn')).length === 1, 'a connect with the reloaded key');
  await k.close();
});
