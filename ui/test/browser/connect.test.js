// The connect screen against the fake backend and the mock service: the connect flow with its
// phases and arguments, a cancel during the tunnel start, the kill-switch hand-overs, the
// server list with latency, pins and manual choice, the status poll, live speed and traffic.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

const OK = { value: null };
// The backend's state once a tunnel runs (the 4-second poll must not take it away).
const RUNNING = { value: { running: true, starting: false, sessionSince: null, health: null, alwaysOn: false, lastError: null, desired: true } };
const PROBES = {
  '127.0.0.11': { tcp_ms: 40, tls_ms: 60 },
  '127.0.0.12': { tcp_ms: 300, tls_ms: 320 },
};

function signedIn(extra = {}) {
  return {
    ...SIGNED_IN,
    ...extra,
    backend: { ...SIGNED_IN.backend, probe: PROBES, ...(extra.backend || {}) },
    local: { ...SIGNED_IN.local, ...(extra.local || {}) },
  };
}

const tile = (p, id) => p.page.locator(`[data-testid="server-tile"][data-server-id="${id}"]`);

async function listReady(p) {
  await until(async () => (await p.page.getByTestId('server-tile').count()) === 2, 'two server tiles');
  await until(async () => (await textOf(tile(p, 'nl1'), 'server-latency')) === '40 ms', 'latency of nl1');
}

test('connect: phases, the exact connect_vpn arguments, then connected with the server line', async () => {
  const p = await openPage(world, signedIn({ backend: { hold: ['connect_vpn'], answers: { connect_vpn: OK } } }));
  await listReady(p);
  assert.equal(await tile(p, 'nl1').getAttribute('data-selected'), 'true');
  await p.page.getByTestId('orb').click();
  await until(async () => (await p.fake.pending('connect_vpn')) === 1, 'connect_vpn called');
  assert.equal(await textOf(p.page, 'status-text'), 'Connecting...');
  await p.fake.emit('vpn-stage', { stage: 'racing', done: 1, total: 3 });
  await until(async () => (await textOf(p.page, 'status-phase')) === 'Testing paths end to end: 1 of 3 respond', 'racing phase');
  const [call] = await p.fake.callsOf('connect_vpn');
  assert.deepEqual(Object.keys(call.args).sort(), [
    'authToken', 'configRev', 'configSource', 'connectConfig', 'serverDomain', 'serverHost', 'serverName', 'viaRu', 'vlessUuid', 'xrayPort',
  ]);
  assert.deepEqual({ ...call.args, connectConfig: undefined }, {
    serverHost: '127.0.0.11', serverName: 'nl-1', serverDomain: '127.0.0.11', xrayPort: 443,
    vlessUuid: '11111111-2222-3333-4444-555555555555', connectConfig: undefined, configSource: 'server',
    authToken: 'test-token', viaRu: true, configRev: '7',
  });
  const cc = JSON.parse(call.args.connectConfig);
  assert.equal(cc.mainServer.id, 'nl1');
  assert.equal(cc.mainServer.host, '127.0.0.11');
  await p.fake.answer('get_vpn_state', RUNNING);
  await p.fake.release('connect_vpn');
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected');
  assert.equal(await p.page.getByTestId('status-phase').count(), 0);
  assert.equal(await textOf(p.page, 'status-server'), 'Netherlands #1');
  assert.equal(await tile(p, 'de1').evaluate((e) => e.classList.contains('inert')), true);
  await p.close();
});

test('a cancel in phase "tunnel" with a late connect_vpn answer ends disconnected with a second disconnect_vpn', async () => {
  const p = await openPage(world, signedIn({ backend: { hold: ['connect_vpn'], answers: { connect_vpn: OK } } }));
  await listReady(p);
  await p.page.getByTestId('orb').click();
  await until(async () => (await p.fake.pending('connect_vpn')) === 1, 'connect_vpn called');
  await p.page.getByTestId('orb').click();
  await until(async () => (await textOf(p.page, 'status-text')) === 'Disconnected', 'disconnected');
  await p.fake.release('connect_vpn');
  await until(async () => (await p.fake.callsOf('disconnect_vpn')).length === 2, 'second disconnect_vpn');
  assert.equal(await textOf(p.page, 'status-text'), 'Disconnected');
  await p.close();
});

test('kill switch "standard": early and collected hand-overs; ks_tunnel_down on a user disconnect', async () => {
  const p = await openPage(world, signedIn({
    backend: { answers: { connect_vpn: OK } },
    local: { pelbux_ks_mode: 'standard', 'pelbux:ksHosts': JSON.stringify(['127.0.0.99']) },
  }));
  await listReady(p);
  await p.fake.answer('get_vpn_state', RUNNING);
  await p.page.getByTestId('connect-button').click();
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected');
  const ups = (await p.fake.callsOf('ks_tunnel_up')).map((c) => c.args.hosts);
  assert.deepEqual(ups[0], ['127.0.0.99']);
  assert.deepEqual(ups[1].slice(0, 4), ['127.0.0.11', '127.0.0.31', '127.0.0.21', '127.0.0.1']);
  assert.deepEqual(JSON.parse((await p.storage())['pelbux:ksHosts']), ups[1]);
  assert.equal((await p.fake.callsOf('ks_tunnel_down')).length, 0);
  await p.page.getByTestId('connect-button').click();
  await until(async () => (await p.fake.callsOf('ks_tunnel_down')).length === 1, 'ks_tunnel_down');
  await p.close();
});

test('server list: latency texts and colours, a failed probe shows a dash, pin and manual choice', async () => {
  const p = await openPage(world, signedIn({ backend: { probe: { '127.0.0.11': PROBES['127.0.0.11'] } } }));
  await listReady(p);
  assert.equal(await textOf(tile(p, 'de1'), 'server-latency'), '—');
  assert.equal(await tile(p, 'nl1').getByTestId('server-latency').evaluate((e) => e.style.color), 'rgb(34, 197, 94)');
  assert.equal(await textOf(p.page, 'servers-count'), '2');
  // Sorted by display name: Germany before Netherlands.
  const order = await p.page.getByTestId('server-tile').evaluateAll((els) => els.map((e) => e.dataset.serverId));
  assert.deepEqual(order, ['de1', 'nl1']);
  // Pinning the slower server puts it first and (not connected) makes it the choice.
  await tile(p, 'de1').getByTestId('server-pin').click();
  await until(async () => (await tile(p, 'de1').getAttribute('data-selected')) === 'true', 'pinned server chosen');
  assert.deepEqual(JSON.parse((await p.storage())['pelbux:pinnedServerIds']), ['de1']);
  await tile(p, 'nl1').click();
  await until(async () => (await tile(p, 'nl1').getAttribute('data-selected')) === 'true', 'manual choice');
  assert.equal(await tile(p, 'de1').getAttribute('data-selected'), 'false');
  await p.close();
});

test('phone mode: the phone is measured with the login on opening and again when the state changes', async () => {
  const phone = { enabled: true, host: '192.168.43.1', port: 1080, username: 'u', password: 'secret' };
  const { password: _pw, ...mirror } = phone; // the local mirror never holds the password
  const p = await openPage(world, signedIn({
    local: { 'pelbux:phoneProxy': JSON.stringify(mirror) },
    backend: { phone, answers: { test_phone_proxy: { value: 41.6 } } },
  }));
  await p.page.getByTestId('phone-card').waitFor();
  await until(async () => (await textOf(p.page, 'phone-badge')) === 'Via phone · 42 ms', 'the latency in the status block');
  assert.equal(await textOf(p.page, 'phone-card-status'), 'Latency to the phone: 42 ms');
  const tests = async () => (await p.fake.callsOf('test_phone_proxy')).map((c) => c.args);
  const first = await tests();
  assert.ok(first.length >= 1);
  // The login without its password: the backend never answers it and tests the stored one.
  for (const a of first) assert.deepEqual(a, { host: '192.168.43.1', port: 1080, username: 'u' });
  // The 4-s poll finds a running tunnel: a new measurement, again with the login.
  await p.fake.answer('get_vpn_state', RUNNING);
  await until(async () => (await tests()).length > first.length, 'measured again once connected');
  assert.deepEqual((await tests()).at(-1), first[0]);
  await p.close();
});

test('a status poll adopts a running tunnel; live speed and the traffic card', async () => {
  const p = await openPage(world, signedIn({
    backend: {
      answers: { get_vpn_state: { value: { running: true, starting: false, sessionSince: null, health: null, alwaysOn: false, lastError: null, desired: true } } },
      traffic: [{ rx: 0, tx: 0 }, { rx: 12_500, tx: 125 }, { rx: 25_000, tx: 250 }],
    },
  }));
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'adopted');
  await p.page.getByTestId('status-timer').waitFor();
  await until(async () => /Kbit\/s/.test(await textOf(p.page, 'status-speed')), 'live speed');
  await p.page.getByTestId('nav-stats').click();
  await until(async () => (await textOf(p.page, 'stats-traffic')) === '1.5 GB / 100 GB', 'traffic card');
  assert.equal(await textOf(p.page, 'stats-tier'), 'Pro');
  await p.close();
});
