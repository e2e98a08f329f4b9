// The logs tab: the diagnostics picture of a snapshot, pinning, the support bundle, and the log
// lines with their colours and export outcomes; the phone screen's unavailable and no-gateway
// ends.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

const SNAPSHOT = {
  public: 'Interfered',
  at_ms: 1_000_000,
  session_ms: 200_000, // the session began at 800,000
  traffic_alive: true,
  switches_in_session: 2,
  rungs: [
    { rung: 2, verdict: 'Realcert', current: false, quarantined: true, direct: true, exit: { en: 'Berlin' } },
    { rung: 1, verdict: 'HandshakeOnly', current: false, quarantined: false, direct: false },
    { rung: 0, verdict: { Ok: { ms: 87 } }, current: true, quarantined: false, direct: false, exit: { en: 'Amsterdam' }, via: { en: 'Riga' } },
    { rung: 3, verdict: null, current: false, quarantined: false, direct: false },
  ],
  history: [
    { at_ms: 805_000, public: 'Clean', strategy: 'Hold', explanation: { code: 'ChannelClean', facts: [] } },
    { at_ms: 865_000, public: 'Interfered', strategy: 'Switch', explanation: { code: 'LossWindowsPending', facts: [['Pct', 0], ['From', 0], ['Windows', 2]] } },
  ],
};

async function openDiag(opts = {}) {
  const p = await openPage(world, { ...SIGNED_IN, ...opts, backend: { ...SIGNED_IN.backend, ...(opts.backend || {}) } });
  await p.page.getByTestId('nav-logs').click();
  await p.page.getByTestId('diag-tab-state').waitFor();
  return p;
}

const rungs = (p) =>
  p.page.getByTestId('diag-rung').evaluateAll((els) =>
    els.map((e) => ({ rung: e.dataset.rung, pinned: e.dataset.pinned ?? null, text: e.textContent.replace(/\s+/g, ' ').trim() })),
  );

test('the picture of a snapshot: network, rungs in order with their texts, why, history', async () => {
  const p = await openDiag({ backend: { diagnostics: SNAPSHOT } });
  await p.page.getByTestId('diag-net').waitFor();
  assert.equal(await textOf(p.page, 'diag-net'), 'Your provider is interfering with the connection');
  assert.equal(
    await textOf(p.page, 'diag-why'),
    'Losses started — waiting for confirmation before touching the connection (from option: 0, windows in a row: 2)',
  );
  const r = await rungs(p);
  assert.deepEqual(r.map((x) => x.rung), ['0', '1', '3', '2']);
  assert.match(r[0].text, /Option 0 via Riga → Amsterdam/);
  assert.match(r[0].text, /current · works, 87 ms/);
  assert.match(r[1].text, /answers, but no data flows/);
  assert.match(r[2].text, /not checked/);
  assert.match(r[3].text, /Option 2 direct → Berlin/);
  assert.match(r[3].text, /quarantined · provider substitutes the connection · direct/);
  const history = await p.page.getByTestId('diag-history-item').allTextContents();
  assert.equal(history.length, 2);
  assert.match(history[0], /^1:05/);
  assert.match(history[1], /^0:05/);
  assert.match(history[1], /Channel is clean/);
  assert.equal(await textOf(p.page, 'diag-pin-hint'), 'Tap an option to pin it manually');
  await p.close();
});

test('without a snapshot, or when the command fails, the screen says so', async () => {
  const p = await openDiag({ backend: { unimplemented: ['get_diagnostics'] } });
  await p.page.getByTestId('diag-unavailable').waitFor();
  await p.close();
});

test('pinning: a failure releases the pin with its text; a success holds until released; none after coming back', async () => {
  const p = await openDiag({ backend: { diagnostics: SNAPSHOT, answers: { set_manual_rung: { error: 'engine busy' } } } });
  await p.page.getByTestId('diag-rung').first().waitFor();
  await p.page.locator('[data-testid="diag-rung"][data-rung="1"]').click();
  await until(async () => (await textOf(p.page, 'diag-pin-hint')) === 'Could not pin the option — the app keeps choosing on its own', 'pin error');
  assert.ok((await rungs(p)).every((x) => x.pinned === null));
  await p.fake.answer('set_manual_rung', null);
  await p.page.locator('[data-testid="diag-rung"][data-rung="3"]').click();
  assert.equal(await textOf(p.page, 'diag-pin-hint'), 'Option 3 is pinned — the app will not change it on its own');
  assert.deepEqual((await rungs(p)).filter((x) => x.pinned === 'true').map((x) => x.rung), ['3']);
  await until(async () => (await p.fake.callsOf('set_manual_rung')).length === 2, 'second pin sent');
  assert.deepEqual((await p.fake.callsOf('set_manual_rung')).map((c) => c.args), [{ rung: 1 }, { rung: 3 }]);
  // Leaving the tab and coming back shows no pin, although the backend may still hold one.
  await p.page.getByTestId('nav-settings').click();
  await p.page.getByTestId('nav-logs').click();
  await p.page.getByTestId('diag-rung').first().waitFor();
  assert.ok((await rungs(p)).every((x) => x.pinned === null));
  await p.page.locator('[data-testid="diag-rung"][data-rung="0"]').click();
  await p.page.getByTestId('diag-pin-release').click();
  await until(async () => (await p.fake.callsOf('set_manual_rung')).length === 4, 'release sent');
  assert.deepEqual((await p.fake.callsOf('set_manual_rung')).at(-1).args, { rung: null });
  assert.equal(await textOf(p.page, 'diag-pin-hint'), 'Tap an option to pin it manually');
  await p.close();
});

test('send to support: the newest whole lines within 300 KiB, and the code', async () => {
  // 40,000 lines of 10 bytes (two-byte letters among them): far more than fits.
  const logs = Array.from({ length: 40_000 }, (_, i) => `ж${String(i).padStart(7, '0')}`);
  const p = await openDiag({ backend: { diagnostics: SNAPSHOT, logs } });
  await p.page.getByTestId('diag-send').click();
  await until(async () => (await p.page.getByTestId('diag-send-result').count()) === 1, 'result');
  assert.equal(await textOf(p.page, 'diag-send-result'), 'Support code: SUP-4821');
  const [bundle] = world.mock.state().bundles;
  assert.ok(bundle.logsBytes <= 307_200);
  const kept = bundle.body.logs.split('\n');
  assert.equal(kept.length, Math.floor(307_200 / 10)); // each line costs 9 bytes + 1
  assert.deepEqual(kept, logs.slice(-kept.length));
  assert.equal(bundle.body.app_version, '1.17.0');
  assert.equal(bundle.body.platform, 'linux');
  assert.deepEqual(bundle.body.snapshot, SNAPSHOT);
  await p.close();
});

test('a hung bundle POST fails after 20 s without reaching the mirror', async () => {
  world.mock.addFault({ port: 'primary', path: '/api/diagnostics/bundle', kind: 'hang' });
  const p = await openDiag({ clock: true, backend: { diagnostics: SNAPSHOT, logs: ['one line'] } });
  await p.page.getByTestId('diag-net').waitFor();
  // Paused before the click: the send's 20-s bound starts on a clock that real time (the wait
  // for the request to arrive) does not move. Nothing before the request waits on a timer.
  await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1_000);
  await p.page.getByTestId('diag-send').click();
  await until(() => world.mock.log({ path: '/api/diagnostics/bundle' }).length === 1, 'bundle sent');
  await p.page.clock.runFor(19_000);
  assert.equal(await p.page.getByTestId('diag-send-result').count(), 0);
  await p.page.clock.runFor(1_500);
  await until(async () => (await p.page.getByTestId('diag-send-result').count()) === 1, 'send error');
  assert.equal(await textOf(p.page, 'diag-send-result'), 'Could not send — try again later');
  assert.equal(world.mock.log({ path: '/api/diagnostics/bundle', port: 'mirror' }).length, 0);
  await p.close();
});

test('log lines: colours by their content, export outcomes, clear and the footer', async () => {
  const lines = ['[10:00:00] I: start', '[10:00:01] E: boom', '[10:00:02] W: slow', '[10:00:03] XRAY: up', 'handshake failed', '[10:00:04] XRAY: proxy err'];
  const p = await openDiag({ clock: true, backend: { logs: lines } });
  await p.page.getByTestId('diag-tab-logs').click();
  await until(async () => (await p.page.getByTestId('log-line').count()) === 6, 'lines');
  const levels = await p.page.getByTestId('log-line').evaluateAll((els) => els.map((e) => e.dataset.level));
  assert.deepEqual(levels, ['grey', 'red', 'yellow', 'blue', 'red', 'red']);
  assert.match(await textOf(p.page, 'logs-footer'), /6/);

  const exportOnce = async (answer) => {
    await p.fake.answer('export_vpn_logs', answer);
    const before = (await p.fake.callsOf('export_vpn_logs')).length;
    await p.page.getByTestId('logs-export').click();
    await until(async () => (await p.fake.callsOf('export_vpn_logs')).length === before + 1, 'export asked');
  };
  await exportOnce({ value: '/home/u/pelbux-logs.txt' });
  await until(async () => (await p.page.getByTestId('logs-notice').count()) === 1, 'export notice');
  assert.equal(await textOf(p.page, 'logs-notice'), 'Logs saved: /home/u/pelbux-logs.txt');
  await p.page.clock.runFor(5_100);
  await until(async () => (await p.page.getByTestId('logs-notice').count()) === 0, 'notice gone after 5 s');
  await exportOnce({ error: 'Отменено' });
  await p.page.clock.runFor(100);
  assert.equal(await p.page.getByTestId('logs-notice').count(), 0, 'a cancelled export is silent');
  await exportOnce({ error: 'Не удалось сохранить файл журнала.', kind: 'ExportWriteFailed' });
  await until(async () => (await p.page.getByTestId('logs-notice').count()) === 1, 'failure notice');
  assert.equal(await textOf(p.page, 'logs-notice'), 'Could not save the log file. Choose another folder and try again.');
  await p.page.clock.runFor(4_100);
  await until(async () => (await p.page.getByTestId('logs-notice').count()) === 0, 'failure gone after 4 s');

  await p.fake.answer('get_vpn_logs', { value: [] });
  await p.page.getByTestId('logs-clear').click();
  await until(async () => (await p.page.getByTestId('log-line').count()) === 0, 'cleared');
  assert.equal(await textOf(p.page, 'logs-footer'), 'No logs yet');
  assert.equal((await p.fake.callsOf('clear_vpn_logs')).length, 1);
  await p.close();
});

async function openPhone(backend) {
  const p = await openPage(world, { ...SIGNED_IN, backend: { ...SIGNED_IN.backend, ...backend } });
  await p.page.getByTestId('nav-settings').click();
  await p.page.getByTestId('entry-phone').click();
  await p.page.getByTestId('phone-toggle').waitFor();
  return p;
}

test('phone screen: a backend without phone mode shows the notice and stops', async () => {
  const p = await openPhone({ unimplemented: ['get_phone_proxy'] });
  await p.page.getByTestId('phone-unavailable').waitFor();
  assert.equal(await p.page.getByTestId('phone-toggle').isDisabled(), true);
  assert.equal(await p.page.getByTestId('phone-retry').isDisabled(), true);
  assert.equal((await p.fake.callsOf('detect_phone_gateway')).length, 0);
  await p.close();
});

test('phone screen: without a gateway and a host it ends in noGateway and cannot be switched on; port entry', async () => {
  const p = await openPhone({});
  await until(async () => (await p.page.getByTestId('phone-fill-first').count()) === 1, 'fill first');
  assert.equal(await textOf(p.page, 'phone-status-title'), 'No hotspot found');
  assert.equal(await textOf(p.page, 'phone-status-desc'), "Turn on the hotspot on the phone and join this laptop to its Wi-Fi. The address is detected automatically.");
  assert.equal(await p.page.locator('[data-search]').getAttribute('data-search'), 'noGateway');
  assert.equal(await p.page.getByTestId('phone-toggle').isDisabled(), true);
  assert.equal(await p.page.getByTestId('phone-toggle').getAttribute('aria-checked'), 'false');
  assert.equal((await p.fake.callsOf('test_phone_proxy')).length, 0);
  await p.page.getByTestId('phone-manual-toggle').click();
  const port = p.page.getByTestId('phone-port');
  await port.fill('');
  await port.pressSequentially('0a8b0c8c0');
  assert.equal(await port.inputValue(), '8080');
  await port.fill('123456');
  assert.equal(await port.inputValue(), '12345');
  await p.close();
});

test('phone screen: a found gateway fills the host; switching on saves and searches; the connect screen shows the phone', async () => {
  const p = await openPhone({
    answers: { detect_phone_gateway: { value: ' 192.168.43.1 ' }, test_phone_proxy: { value: 41.6 } },
  });
  await until(async () => (await p.page.locator('[data-search]').getAttribute('data-search')) === 'ready', 'ready');
  assert.equal(await textOf(p.page, 'phone-status-title'), 'Phone is ready · 42 ms');
  assert.equal(await p.page.getByTestId('phone-toggle').isDisabled(), false);
  assert.equal(JSON.parse((await p.storage())['pelbux:phoneProxy']).host, '192.168.43.1');
  await p.fake.clearCalls();
  await p.page.getByTestId('phone-toggle').click();
  await until(async () => (await p.fake.callsOf('test_phone_proxy')).length === 1, 'a new search');
  assert.deepEqual((await p.fake.callsOf('set_phone_proxy')).map((c) => c.args), [
    { enabled: true, host: '192.168.43.1', port: 1080, username: '' },
  ]);
  const stored = JSON.parse((await p.storage())['pelbux:phoneProxy']);
  assert.equal(stored.enabled, true);
  assert.equal('password' in stored, false);
  await p.page.getByTestId('nav-connect').click();
  await p.page.getByTestId('phone-card').waitFor();
  assert.equal(await p.page.getByTestId('server-tile').count(), 0);
  await p.page.getByTestId('phone-badge').waitFor();
  await p.close();
});

// A saved path has no spaces to break at; in the product's window it wraps on the card rather
// than run past it, and reads whole.
for (const [lang, locale, prefix] of [['en', 'en-US', 'Logs saved: '], ['ru', 'ru-RU', 'Логи сохранены: ']]) {
  test(`${lang}: the export's saved path is shown whole, wrapped inside its card`, async () => {
    // A folder name with no break opportunity in it, then the backend's file name.
    const path = `/home/user/Документы/${'support_exports_'.repeat(5)}/pelbux-logs-1766044313.txt`;
    const p = await openDiag({ locale, viewport: { width: 420, height: 680 }, backend: { answers: { export_vpn_logs: { value: path } } } });
    await p.page.getByTestId('diag-tab-logs').click();
    await p.page.getByTestId('logs-export').click();
    await p.page.getByTestId('logs-notice').waitFor();
    assert.equal(await textOf(p.page, 'logs-notice'), prefix + path);
    const box = await p.page.getByTestId('logs-notice').evaluate((e) => {
      const card = e.closest('.glass').getBoundingClientRect();
      const r = e.getBoundingClientRect();
      const width = document.documentElement.clientWidth;
      return {
        fits: e.scrollWidth <= e.clientWidth,
        inside: r.left >= card.left && r.right <= card.right,
        shown: card.right <= width && r.right <= width,
        wraps: r.height >= 2 * parseFloat(getComputedStyle(e).fontSize),
      };
    });
    assert.ok(box.fits, 'nothing of the path runs past its box');
    assert.ok(box.inside, 'the box stays inside the card');
    assert.ok(box.shown, 'the card and the path stay inside the window');
    assert.ok(box.wraps, 'the path wraps onto more lines');
    await p.close();
  });
}

test('phone screen: a stored password shows as saved and is not sent again until a new one is typed', async () => {
  const p = await openPhone({
    phone: { enabled: false, host: '192.168.43.1', port: 1080, username: 'вася', password: 'тайна' },
    answers: { detect_phone_gateway: { value: '192.168.43.1' }, test_phone_proxy: { value: 30 } },
  });
  await until(async () => (await p.page.locator('[data-search]').getAttribute('data-search')) === 'ready', 'ready');
  await p.page.getByTestId('phone-auth-toggle').click();
  const password = p.page.getByTestId('phone-password');
  assert.equal(await p.page.getByTestId('phone-login').inputValue(), 'вася');
  assert.equal(await password.inputValue(), '');
  assert.equal(await password.getAttribute('placeholder'), 'Saved — type a new one to change it');
  await p.fake.clearCalls();
  await p.page.getByTestId('phone-toggle').click();
  await until(async () => (await p.fake.callsOf('test_phone_proxy')).length === 1, 'a new search');
  assert.deepEqual((await p.fake.callsOf('set_phone_proxy')).map((c) => c.args), [
    { enabled: true, host: '192.168.43.1', port: 1080, username: 'вася' },
  ]);
  assert.deepEqual((await p.fake.callsOf('test_phone_proxy')).map((c) => c.args), [
    { host: '192.168.43.1', port: 1080, username: 'вася' },
  ]);
  // A new password typed goes with the next save; the stored one never reached the page.
  await password.fill('новая');
  await p.fake.clearCalls();
  await p.page.getByTestId('phone-toggle').click();
  await until(async () => (await p.fake.callsOf('set_phone_proxy')).length === 1, 'saved');
  assert.deepEqual((await p.fake.callsOf('set_phone_proxy'))[0].args, {
    enabled: false, host: '192.168.43.1', port: 1080, username: 'вася', password: 'новая',
  });
  assert.equal(JSON.stringify(await p.storage()).includes('тайна'), false);
  assert.equal(await p.page.content().then((html) => html.includes('тайна')), false);
  await p.close();
});

// The engine's own reading decides the headline: a Clean state without proof of traffic, or
// over a map with no working option and no traffic, is not "not interfering", and its "why"
// is not the clean explanation either; a proven clean channel is.
test('a dead-traffic snapshot never reads clean; a proven one does', async () => {
  const dead = {
    public: 'Clean',
    diagnoses: ['Unknown'],
    at_ms: 240_000,
    session_ms: 240_000,
    traffic_alive: false,
    switches_in_session: 0,
    rungs: [{ rung: 0, verdict: 'Timeout', current: true, quarantined: false, direct: true }],
    history: [{ at_ms: 5_000, public: 'Clean', strategy: 'Hold', explanation: { code: 'ChannelClean', facts: [] } }],
  };
  // The same map and history, but the engine proved the channel (its diagnosis is Clean).
  const provenDeadMap = { ...dead, diagnoses: ['Clean'] };
  const proven = { ...dead, diagnoses: ['Clean'], traffic_alive: true, rungs: [{ ...dead.rungs[0], verdict: { Ok: { ms: 40 } } }] };
  for (const [snap, net, why] of [
    [dead, 'Checking whether traffic gets through', 'Checking whether traffic gets through'],
    [provenDeadMap, 'Checking whether traffic gets through', 'Checking whether traffic gets through'],
    [proven, 'Your provider is not interfering', 'Channel is clean: requests pass, no losses'],
  ]) {
    const p = await openDiag({ backend: { diagnostics: snap } });
    await p.page.getByTestId('diag-net').waitFor();
    assert.equal(await textOf(p.page, 'diag-net'), net);
    assert.equal(await textOf(p.page, 'diag-why'), why);
    await p.close();
  }
});
