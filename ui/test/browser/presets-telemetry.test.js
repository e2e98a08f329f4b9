// The two background exchanges in the real page: another device's account presets reaching the
// live server list (and the next change pushing on top of them), and the opt-in link telemetry
// reporting on the path of a connect made through the page.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

const PROBES = {
  '127.0.0.11': { tcp_ms: 40, tls_ms: 60 },
  '127.0.0.12': { tcp_ms: 300, tls_ms: 320 },
  '127.0.0.21': { tcp_ms: 20, tls_ms: 55 }, // the relay of the mock's connect configuration
};

const tile = (p, id) => p.page.locator(`[data-testid="server-tile"][data-server-id="${id}"]`);
const tileOrder = (p) => p.page.getByTestId('server-tile').evaluateAll((els) => els.map((e) => e.dataset.serverId));

test("another device's presets change the list at once; the next pin toggle pushes on top of them", async () => {
  world.mock.setState({
    presets: {
      payload: { version: 1, pinnedServerIds: ['nl1'], serverView: 'grid', pingAutoRefresh: true, autoConnect: false, autoUpdate: true, locale: 'en', tunnelRulesRev: 0 },
      deviceId: 'dev-other',
      updatedAt: '2026-01-01T10:00:00.000Z',
    },
  });
  const p = await openPage(world, { ...SIGNED_IN, backend: { ...SIGNED_IN.backend, probe: PROBES } });
  // By name Germany comes first; the pulled pin puts the Netherlands ahead of it.
  await until(async () => (await tileOrder(p))[0] === 'nl1', 'the pulled pin in the list');
  assert.deepEqual(await tileOrder(p), ['nl1', 'de1']);
  assert.match(await p.page.getByTestId('server-list').getAttribute('class'), /\bgrid\b/);
  assert.equal(await textOf(p.page, 'autorefresh-toggle'), 'Auto: on');
  assert.match(await tile(p, 'nl1').getByTestId('server-pin').getAttribute('class'), /\bpinned\b/);

  await tile(p, 'de1').getByTestId('server-pin').click();
  await until(() => JSON.stringify(world.mock.state().presets.payload?.pinnedServerIds) === '["nl1","de1"]', 'both pins saved to the account');
  const saved = world.mock.state().presets;
  assert.notEqual(saved.deviceId, 'dev-other');
  assert.equal(saved.payload.serverView, 'grid');
  assert.equal(saved.payload.pingAutoRefresh, true);
  assert.deepEqual(JSON.parse((await p.storage())['pelbux:pinnedServerIds']), ['nl1', 'de1']);

  await p.page.getByTestId('nav-settings').click();
  await p.page.getByTestId('presets-applied').waitFor();
  await p.close();
});

// Page time in steps of a second (the page's answers arrive in real time between them).
async function runFor(page, ms) {
  for (let done = 0; done < ms; done += 1_000) {
    await page.clock.runFor(1_000);
    await new Promise((r) => setTimeout(r, 10));
  }
}

test('link telemetry on: after a connect the page reports the relay path with its handshake times and throughput', async () => {
  const traffic = Array.from({ length: 4_000 }, (_, i) => ({ rx: i * 12_500, tx: i * 2_500 }));
  const p = await openPage(world, {
    ...SIGNED_IN,
    clock: true,
    local: { ...SIGNED_IN.local, pelbux_telemetry: 'true', 'pelbux:serversAutoRefreshMs': '1000' },
    backend: { ...SIGNED_IN.backend, probe: PROBES, traffic, answers: { connect_vpn: { value: null } } },
  });
  await until(async () => (await textOf(tile(p, 'nl1'), 'server-latency')) === '40 ms', 'the figures');
  await p.page.getByTestId('orb').click();
  await until(async () => (await textOf(p.page, 'status-text')) === 'Connected', 'connected');
  // From here the 25-s ticks and the 5-minute report move in page time only.
  await p.page.clock.pauseAt((await p.page.evaluate(() => Date.now())) + 1_000);
  assert.equal(world.mock.state().telemetry.length, 0);
  await runFor(p.page, 360_000);
  await until(() => world.mock.state().telemetry.length >= 1, 'a report');
  const [report] = world.mock.state().telemetry;
  const { kbps, ...rest } = report;
  assert.deepEqual(rest, {
    platform: 'linux',
    leg: 'relay',
    relay_id: 'ru1',
    node_id: 'nl1',
    sni: 'relay.sni.test',
    setup_p50_ms: 55,
    setup_p95_ms: 55,
  });
  assert.ok(Number.isInteger(kbps) && kbps > 0, `throughput in kbit/s (${kbps})`);
  await p.close();
});
