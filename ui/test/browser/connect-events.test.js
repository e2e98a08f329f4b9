// The connection store's answers to the backend's events and to a stale server profile: the
// link-health timeline after a switch, an intercepting provider and a degraded switch reason,
// failover on a terminal verdict, "advance", and the stale-profile path with and without a
// cached configuration. Then the page's own timed work: the reconnect to a new configuration
// revision, the automatic refresh of the list and its figures, and the automatic connect.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, stepUntil, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

const RUNNING = { value: { running: true, starting: false, sessionSince: null, health: null, alwaysOn: false, lastError: null, desired: true } };
const PROBES = { '127.0.0.11': { tcp_ms: 40, tls_ms: 60 }, '127.0.0.12': { tcp_ms: 300, tls_ms: 320 } };

const shown = async (p, id) => (await p.page.getByTestId(id).count()) > 0;

// A page that finds a tunnel running; the account cache of an earlier run gives it the
// selected server (a list load while connected keeps the selection as it is), and the applied
// revision is the service's, so no revision reconnect interferes.
async function runningPage(extra = {}) {
  const cache = { schemaVersion: 2, servers: world.mock.state().servers, key: world.mock.state().keys[0], quota: null, userTier: 'free', serversAt: Date.now() };
  const p = await openPage(world, {
    ...SIGNED_IN,
    local: { ...SIGNED_IN.local, 'pelbux:vpncache': JSON.stringify(cache), 'pelbux:appliedrev': '7' },
    clock: true,
    backend: { ...SIGNED_IN.backend, probe: PROBES, answers: { get_vpn_state: RUNNING, connect_vpn: { value: null } } },
    ...extra,
  });
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'adopted tunnel');
  // The cached list and the adopted state can both be in the screen's first drawing; the
  // figures are measured by the screen's own start and drawn through its subscription, which
  // wait for a display frame: once they show, nothing of the start waits on the clock.
  const nl1 = p.page.locator('[data-testid="server-tile"][data-server-id="nl1"]');
  await until(async () => (await textOf(nl1, 'server-latency')) === '40 ms', 'the figures');
  // From here page time moves only in runFor: the notices' windows are measured from the
  // events the tests send, and real time spent between the steps must not count.
  await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1_000);
  return p;
}

// Page time in small steps (the page's answers arrive in real time between them).
async function runFor(page, ms, step = 1_000) {
  for (let done = 0; done < ms; done += step) {
    await page.clock.runFor(Math.min(step, ms - done));
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('after a switch: the notice for 8 s, an ok pulse reads unstable, 120 s without events bring ok back', async () => {
  const p = await runningPage();
  await p.fake.emit('vpn-transport', { verdict: 'switched', leg: 'main', rung: 1, rungCount: 3, viaRelay: true, transport: 'xhttp' });
  await until(() => shown(p, 'notice-transport'), 'transport notice');
  assert.equal(await textOf(p.page, 'status-transport'), 'Connection: Russia relay, XHTTP, option 2 of 3');
  await p.fake.emit('vpn-pulse', { level: 'ok', dpiMitm: false });
  assert.equal(await shown(p, 'notice-link'), false, 'hidden while the transport notice shows');
  await runFor(p.page, 9_000);
  await until(() => shown(p, 'notice-link'), 'unstable notice');
  assert.equal(await shown(p, 'notice-transport'), false);
  await runFor(p.page, 100_000);
  assert.equal(await shown(p, 'notice-link'), true, 'still unstable within 120 s');
  await runFor(p.page, 30_000);
  await until(async () => !(await shown(p, 'notice-link')), 'ok again');
  await p.close();
});

test('dpiMitm and a degraded switch reason for 45 s', async () => {
  const p = await runningPage();
  await p.fake.emit('vpn-pulse', { level: 'unstable', dpiMitm: true, switchReason: { kind: 'degraded', lossPct: 40, minutes: 3 } });
  await until(() => shown(p, 'notice-reason'), 'switch reason');
  assert.equal(await textOf(p.page, 'notice-reason'), 'Switched to a backup channel: ~40% of new connections were dropping for 3 min');
  assert.equal(await shown(p, 'notice-dpi'), true);
  assert.equal(await shown(p, 'notice-link'), false, 'the link notice gives way to dpiMitm');
  await runFor(p.page, 43_000);
  assert.equal(await shown(p, 'notice-reason'), true);
  await runFor(p.page, 3_000);
  await until(async () => !(await shown(p, 'notice-reason')), 'reason gone after 45 s');
  await p.close();
});

test('terminal fails over to the other server and reconnects, at most once per 30 s', async () => {
  const p = await runningPage();
  const tile = (id) => p.page.locator(`[data-testid="server-tile"][data-server-id="${id}"]`);
  await until(async () => (await tile('nl1').getAttribute('data-selected')) === 'true', 'nl1 selected');
  await until(async () => (await textOf(tile('de1'), 'server-latency')) === '300 ms', 'pings');
  await p.fake.emit('vpn-transport', { verdict: 'terminal' });
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'reconnect');
  assert.equal((await p.fake.callsOf('connect_vpn'))[0].args.serverHost, '127.0.0.12');
  await until(async () => (await tile('de1').getAttribute('data-selected')) === 'true', 'de1 selected');
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected again');
  await p.fake.emit('vpn-transport', { verdict: 'terminal' });
  await runFor(p.page, 2_000);
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 1, 'no second failover within 30 s');
  assert.equal((await p.fake.callsOf('ks_tunnel_down')).length, 0, 'a reconnect sends no ks_tunnel_down');
  await runFor(p.page, 30_000);
  await p.fake.emit('vpn-transport', { verdict: 'terminal' });
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 2, 'failover after 30 s');
  await p.close();
});

test('"advance" reconnects to the same server', async () => {
  const p = await runningPage();
  await p.fake.emit('vpn-transport', { verdict: 'advance' });
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'reconnect');
  assert.equal((await p.fake.callsOf('disconnect_vpn')).length, 1);
  assert.equal((await p.fake.callsOf('connect_vpn'))[0].args.serverHost, '127.0.0.11');
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected');
  await p.close();
});

test('"vpn-selfheal": a repair under way reads unstable, "ok" clears it, "exhausted" fails over and reconnects', async () => {
  const p = await runningPage();
  const tile = (id) => p.page.locator(`[data-testid="server-tile"][data-server-id="${id}"]`);
  await until(async () => (await textOf(tile('de1'), 'server-latency')) === '300 ms', 'pings');
  await p.fake.emit('vpn-selfheal', { reason: 'xray_exited', result: 'healing' });
  await until(() => shown(p, 'notice-link'), 'unstable notice');
  assert.equal(await textOf(p.page, 'notice-link'), 'Connection unstable — delays possible.');
  await p.fake.emit('vpn-selfheal', { reason: 'xray_exited', result: 'ok' });
  await until(async () => !(await shown(p, 'notice-link')), 'ok again');
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 0);
  await p.fake.emit('vpn-selfheal', { reason: 'xray_exited', result: 'exhausted' });
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'reconnect');
  assert.equal((await p.fake.callsOf('connect_vpn'))[0].args.serverHost, '127.0.0.12', 'the other server');
  await until(async () => (await tile('de1').getAttribute('data-selected')) === 'true', 'de1 selected');
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected again');
  assert.equal((await p.fake.callsOf('disconnect_vpn')).length, 1);
  assert.equal((await p.fake.callsOf('ks_tunnel_down')).length, 0);
  await p.close();
});

// A disconnect_vpn the backend refuses, from the user's click and inside a reconnect: the page
// shows the text in "error", and the poll and the orb act on that state again.
for (const [what, start] of [
  ['a user disconnect', (p) => p.page.getByTestId('orb').click()],
  ['a reconnect ("advance")', (p) => p.fake.emit('vpn-transport', { verdict: 'advance' })],
]) {
  test(`${what} whose disconnect_vpn fails ends in error with the text, not in "disconnecting"`, async () => {
    const p = await runningPage();
    // The backend's text is Russian; the English page shows its own words for the kind.
    await p.fake.answer('disconnect_vpn', { error: 'Не удалось остановить туннель', kind: 'ConnectFailed' });
    await start(p);
    await until(async () => (await textOf(p.page, 'status-text')) === 'Error', 'error');
    assert.equal(await textOf(p.page, 'notice-error'), 'Could not connect. Try again, and if the error repeats, send the logs to support.');
    assert.equal((await p.fake.callsOf('disconnect_vpn')).length, 1);
    assert.equal((await p.fake.callsOf('connect_vpn')).length, 0);
    // The next 4-s poll finds the tunnel still up.
    await runFor(p.page, 4_000);
    await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'the poll acts again');
    // A second try, now answered, goes through.
    await p.fake.answer('disconnect_vpn', null);
    await p.fake.answer('get_vpn_state', null);
    await p.page.getByTestId('orb').click();
    await until(async () => (await textOf(p.page, 'status-text')) === 'Disconnected', 'disconnected');
    await p.close();
  });
}

async function staleWorld() {
  const bare = world.mock.state().servers.map(({ reality_public_key: _k, reality_server_name: _n, transports: _t, ...s }) => s);
  world.mock.setState({ servers: bare, mainServer: false });
  world.mock.addFault({ path: '/api/vpn/connect-config', kind: 'status', status: 401, body: {} });
}

test('stale profile without a recent cache: one forced reload, then the stale-profile error', async () => {
  await staleWorld();
  const p = await openPage(world, { ...SIGNED_IN, backend: { ...SIGNED_IN.backend, answers: { connect_vpn: { value: null } } } });
  await until(async () => (await p.page.getByTestId('server-tile').count()) === 2, 'server list');
  const lists = () => world.mock.log({ path: '/api/servers' }).length;
  const before = lists();
  await p.page.getByTestId('orb').click();
  await until(() => shown(p, 'notice-error'), 'error notice');
  assert.equal(await textOf(p.page, 'notice-error'), 'Server profile outdated, refreshing…');
  assert.equal(await textOf(p.page, 'status-text'), 'Error');
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 0);
  assert.ok(lists() >= before + 2, 'profile check and the forced reload asked the list');
  await p.close();
});

test('stale profile with a cache under an hour: connects from the cache with mainServer from the record', async () => {
  await staleWorld();
  const nodeReality = { nl1: { reality_public_key: 'pk-cached', reality_server_name: 'cached.sni', reality_short_id: null, reality_fingerprint: null, xhttp_path: null, xhttp_mode: null, xhttp_port: null, transports: null, domain: null, host: '127.0.0.11' } };
  const p = await openPage(world, {
    ...SIGNED_IN,
    backend: { ...SIGNED_IN.backend, answers: { connect_vpn: { value: null } } },
    local: {
      ...SIGNED_IN.local,
      'pelbux:lastcc:1': JSON.stringify({ savedAt: Date.now() - 10 * 60_000, configRev: '5', cc: { nodeIps: ['127.0.0.31'] } }),
      'pelbux:nodereality': JSON.stringify(nodeReality),
    },
  });
  await until(async () => (await p.page.getByTestId('server-tile').count()) === 2, 'server list');
  // The list load rewrites the entry cache from the bare list (after the tiles show, once the
  // list's revision is in); put the cached entry back once it has.
  const entryCache = () => p.page.evaluate(() => localStorage.getItem('pelbux:nodereality') ?? '');
  await until(async () => !(await entryCache()).includes('pk-cached'), "the list load's entry cache");
  await p.page.evaluate((v) => localStorage.setItem('pelbux:nodereality', v), JSON.stringify(nodeReality));
  await p.page.locator('[data-testid="server-tile"][data-server-id="nl1"]').click();
  await p.page.getByTestId('orb').click();
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'connect_vpn');
  const [call] = await p.fake.callsOf('connect_vpn');
  assert.equal(call.args.configSource, 'cache');
  assert.equal(call.args.configRev, '5');
  const cc = JSON.parse(call.args.connectConfig);
  assert.equal(cc.mainServer.publicKey, 'pk-cached');
  assert.equal(cc.mainServer.serverName, 'cached.sni');
  assert.equal(cc.mainServer.host, '127.0.0.11');
  await p.close();
});

// The service publishes a new configuration revision: the revision loop (25 s) sees it, the
// forced list load carries its config_rev, and a reconnect follows within 45 s.
async function publishRevision(p, rev) {
  await runFor(p.page, 26_000); // the first revision answer is only stored
  const lists = () => world.mock.log({ path: '/api/servers' }).length;
  const before = lists();
  world.mock.setState({ configRev: rev, serversRev: rev });
  // Page time stops with the forced load: the reconnect it schedules, at a random moment
  // within 45 s, then waits on the paused clock for what the test does next.
  const stepMs = 250;
  let ms = 0;
  await stepUntil(p.page, () => lists() > before || void (ms += stepMs), 'forced list load', { stepMs });
  assert.ok(ms <= 26_000, `the forced list load within one revision loop (${ms} ms)`);
}

test('a new configuration revision reconnects once within 45 s and is then the applied one', async () => {
  const p = await runningPage();
  await runFor(p.page, 60_000);
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 0, 'the applied revision is the service\'s: no reconnect');
  await publishRevision(p, '8');
  await runFor(p.page, 46_000);
  await until(async () => (await p.fake.callsOf('connect_vpn')).length === 1, 'revision reconnect');
  const [call] = await p.fake.callsOf('connect_vpn');
  assert.equal(call.args.configRev, '8');
  assert.equal(call.args.configSource, 'server');
  assert.equal(call.args.serverHost, '127.0.0.11', 'the same server');
  assert.equal((await p.fake.callsOf('disconnect_vpn')).length, 1);
  assert.equal((await p.fake.callsOf('ks_tunnel_down')).length, 0);
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected again');
  assert.equal((await p.storage())['pelbux:appliedrev'], '8');
  // Numbers and texts are the same revision: later list loads schedule nothing more.
  world.mock.setState({ configRev: 8 });
  await runFor(p.page, 120_000);
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 1);
  await p.close();
});

test('a scheduled revision reconnect is dropped when the user disconnects first', async () => {
  const p = await runningPage();
  await publishRevision(p, '9');
  await p.fake.answer('get_vpn_state', { value: { ...RUNNING.value, running: false, desired: false } });
  await p.page.getByTestId('orb').click();
  await until(async () => (await textOf(p.page, 'status-text')) === 'Disconnected', 'disconnected');
  await runFor(p.page, 50_000);
  assert.equal((await p.fake.callsOf('connect_vpn')).length, 0);
  assert.equal((await p.fake.callsOf('disconnect_vpn')).length, 1, 'only the user\'s');
  await p.close();
});

test('automatic refresh: the list about every 20 s, the figures from the 15-s probe cache; off stops both', async () => {
  const p = await openPage(world, {
    ...SIGNED_IN,
    clock: true,
    local: { ...SIGNED_IN.local, 'pelbux:serversAutoRefreshMs': '1000' },
    backend: { ...SIGNED_IN.backend, probe: PROBES },
  });
  const de1 = p.page.locator('[data-testid="server-tile"][data-server-id="de1"]');
  await until(async () => (await textOf(de1, 'server-latency')) === '300 ms', 'first figures');
  // Counted in page time only: real time between the steps must not add loads or probes.
  await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1_000);
  assert.equal(await textOf(p.page, 'autorefresh-toggle'), 'Auto: on');
  const lists = () => world.mock.log({ path: '/api/servers' }).length;
  const probes = async () => (await p.fake.callsOf('probe_server')).filter((c) => c.args.host === '127.0.0.12').length;

  await p.fake.answer('probe_server', { value: { tcp_ms: 90, tls_ms: 95 } });
  const [l0, p0] = [lists(), await probes()];
  await runFor(p.page, 61_000);
  const [l1, p1] = [lists() - l0, (await probes()) - p0];
  assert.ok(l1 >= 2 && l1 <= 4, `the list about every 20 s (${l1} loads in 61 s)`);
  assert.ok(p1 >= 3 && p1 <= 8, `real probes about every 15 s and at each list refresh, not every second (${p1} in 61 s)`);
  assert.equal(await textOf(de1, 'server-latency'), '90 ms', 'new figures without any click');

  await p.page.getByTestId('autorefresh-toggle').click();
  assert.equal(await textOf(p.page, 'autorefresh-toggle'), 'Auto: off');
  assert.equal((await p.storage())['pelbux:serversAutoRefreshMs'], '0');
  await runFor(p.page, 2_000);
  const [l2, p2] = [lists(), await probes()];
  await runFor(p.page, 61_000);
  assert.equal(lists(), l2, 'no list refresh while off');
  assert.equal(await probes(), p2, 'no probes while off');
  await p.close();
});

const AUTO = { ...SIGNED_IN.local, pelbux_autoconnect: 'true' };
const connects = (p) => p.fake.callsOf('connect_vpn').then((c) => c.length);

test('automatic connect: once per page life, not again after the user disconnects and picks another server', async () => {
  const p = await openPage(world, { ...SIGNED_IN, local: AUTO, backend: { ...SIGNED_IN.backend, answers: { connect_vpn: { value: null } } } });
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected by itself');
  assert.equal(await connects(p), 1);
  await p.page.getByTestId('orb').click();
  await until(async () => (await textOf(p.page, 'status-text')) === 'Disconnected', 'disconnected');
  await p.page.locator('[data-testid="server-tile"][data-server-id="de1"]').click();
  await until(async () => (await p.page.locator('[data-testid="server-tile"][data-selected="true"]').getAttribute('data-server-id')) === 'de1', 'de1 chosen');
  await new Promise((r) => setTimeout(r, 1_500));
  assert.equal(await connects(p), 1);
  await p.close();
});

test('automatic connect: a failed first try is tried once more, then the page stays in error', async () => {
  const p = await openPage(world, { ...SIGNED_IN, local: AUTO });
  await until(async () => (await connects(p)) === 2, 'second try');
  await until(async () => (await textOf(p.page, 'status-text')) === 'Error', 'error');
  await new Promise((r) => setTimeout(r, 1_500));
  assert.equal(await connects(p), 2);
  await p.close();
});

test('automatic connect waits for a server list that arrives after the update check', async () => {
  world.mock.addFault({ path: '/api/servers', kind: 'delay', ms: 3_000, times: 1 });
  const p = await openPage(world, { ...SIGNED_IN, local: AUTO, backend: { ...SIGNED_IN.backend, answers: { connect_vpn: { value: null } } } });
  await p.page.locator('[data-update-state="ready"]').waitFor();
  assert.equal(await p.page.getByTestId('server-tile').count(), 0, 'the update check answered first');
  await until(async () => (await connects(p)) === 1, 'connect once the list is there');
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected');
  await p.close();
});

test('with automatic connect off nothing connects by itself', async () => {
  const off = await openPage(world, { ...SIGNED_IN, backend: { ...SIGNED_IN.backend, answers: { connect_vpn: { value: null } } } });
  await until(async () => (await off.page.getByTestId('server-tile').count()) === 2, 'server list');
  await off.page.locator('[data-update-state="ready"]').waitFor();
  await new Promise((r) => setTimeout(r, 1_500));
  assert.equal(await connects(off), 0);
  await off.close();
});

// The page as the shell's hidden window leaves it: hidden, then shown again.
const setHidden = (page, hidden) =>
  page.evaluate((h) => {
    Object.defineProperty(document, 'visibilityState', { configurable: true, get: () => (h ? 'hidden' : 'visible') });
    Object.defineProperty(document, 'hidden', { configurable: true, get: () => h });
    document.dispatchEvent(new Event('visibilitychange'));
  }, hidden);

test('a hidden page: the visible-only timers stop and resume when shown; the heartbeat, revision loop and diagnosis go on', async () => {
  const cache = { schemaVersion: 2, servers: world.mock.state().servers, key: world.mock.state().keys[0], quota: null, userTier: 'free', serversAt: Date.now() };
  const p = await openPage(world, {
    ...SIGNED_IN,
    local: { ...SIGNED_IN.local, 'pelbux:vpncache': JSON.stringify(cache), 'pelbux:appliedrev': '7', 'pelbux:serversAutoRefreshMs': '1000' },
    clock: true,
    backend: { ...SIGNED_IN.backend, probe: PROBES, answers: { get_vpn_state: RUNNING, tunnel_traffic: { value: { rx: 1000, tx: 500 } } } },
  });
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'adopted tunnel');
  await runFor(p.page, 3_000);
  const count = async () => ({
    state: (await p.fake.callsOf('get_vpn_state')).length,
    traffic: (await p.fake.callsOf('tunnel_traffic')).length,
    probes: (await p.fake.callsOf('probe_server')).length,
    diag: (await p.fake.callsOf('get_diagnostics')).length,
    beats: world.mock.log({ path: '/api/user/devices/register' }).filter((r) => r.body && r.body.server_id).length,
    revs: world.mock.log({ path: '/api/servers/rev' }).length,
    lists: world.mock.log({ path: '/api/servers' }).length,
  });
  const timer = () => textOf(p.page, 'status-timer');

  await setHidden(p.page, true);
  await runFor(p.page, 1_000);
  const h0 = await count();
  const t0 = await timer();
  await runFor(p.page, 310_000, 5_000);
  const h1 = await count();
  for (const k of ['state', 'traffic', 'probes', 'lists']) assert.equal(h1[k], h0[k], `no ${k} while hidden`);
  assert.equal(await timer(), t0, 'the connected time is not redrawn while hidden');
  assert.ok(h1.beats > h0.beats, 'the heartbeat beats while hidden');
  assert.ok(h1.revs > h0.revs, 'the revision loop asks while hidden');
  assert.ok(h1.diag > h0.diag, 'the diagnosis report runs while hidden');

  await setHidden(p.page, false);
  await runFor(p.page, 9_000);
  const v = await count();
  assert.ok(v.state >= h1.state + 2, `the status poll resumes (${v.state - h1.state} in 9 s)`);
  assert.ok(v.traffic >= h1.traffic + 5, `the live speed resumes (${v.traffic - h1.traffic} in 9 s)`);
  assert.ok(v.probes > h1.probes || v.lists > h1.lists, 'the automatic refresh resumes');
  assert.notEqual(await timer(), t0, 'the connected time moves again');
  await p.close();
});

// A blocked link is never drawn with the connected look's green, and nothing on the page turns
// it green by itself: only the engine's next pulse can.
test('a blocked link keeps the blocked look until the engine says ok', async () => {
  const p = await runningPage();
  const look = () =>
    p.page.getByTestId('orb').evaluate((e) => ({ link: e.dataset.link ?? null, color: getComputedStyle(e).backgroundColor }));
  await p.fake.emit('vpn-pulse', { level: 'blocked', dpiMitm: false });
  await until(async () => (await look()).link === 'blocked', 'blocked look');
  const green = 'rgb(34, 197, 94)';
  assert.notEqual((await look()).color, green);
  await runFor(p.page, 150_000, 5_000);
  assert.equal((await look()).link, 'blocked', 'no timer of the page turns a blocked link ok');
  assert.notEqual((await look()).color, green);
  await p.fake.emit('vpn-pulse', { level: 'ok', dpiMitm: false });
  await until(async () => (await look()).color === green, 'ok again once the engine says so');
  await p.close();
});
