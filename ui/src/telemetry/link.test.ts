import { describe, expect, it } from 'vitest';

import { ApiStatusError } from '../api/errors';
import { createLinkTelemetry, percentile, REPORT_MS, type PathDescriptor } from './link';

describe('percentiles', () => {
  it.each<[number[], number, number]>([
    [[42], 42, 42],
    [[1, 2], 1, 2],
    [[1, 2, 3, 4, 5, 6, 7, 8, 9, 10], 5, 10],
    [Array.from({ length: 20 }, (_, i) => i + 1), 10, 19],
  ])('%j → p50 %d, p95 %d', (s, p50, p95) => {
    expect(percentile(s, 0.5)).toBe(p50);
    expect(percentile(s, 0.95)).toBe(p95);
  });
});

const PATH: PathDescriptor = { relayId: 'r1', nodeId: 'n1', leg: 'relay', sni: 'relay.sni', transport: 'xhttp', host: '10.0.0.9', port: 8443, stable: true };

function rig(sendFails: unknown[] = []) {
  let now = 0;
  let rx = 0;
  const sent: Record<string, unknown>[] = [];
  const tel = createLinkTelemetry({
    enabled: () => true,
    now: () => now,
    traffic: async () => ({ rx: (rx += 125_000), tx: 0 }),
    probe: async () => ({ tlsMs: 50 }),
    send: async (r) => {
      const f = sendFails.shift();
      if (f) throw f;
      sent.push(r);
    },
    platform: () => 'linux',
  });
  const at = (ms: number) => (now = ms);
  return { tel, sent, at };
}

describe('link telemetry', () => {
  it('reports after 5 minutes with percentiles and kbps, only samples of the endpoint', async () => {
    const { tel, sent, at } = rig();
    await tel.tick(PATH);
    tel.pingSample('10.0.0.9', 8443, 'relay.sni', { tlsMs: 80.4 });
    tel.pingSample('10.0.0.1', 443, 'x', { tlsMs: 5 }); // another host
    at(10_000);
    tel.pingSample('10.0.0.9', 8443, 'relay.sni', { tlsMs: 20 }); // too soon after the last
    at(25_000);
    await tel.tick(PATH); // 125 000 B over 25 s
    at(REPORT_MS);
    await tel.tick(PATH);
    expect(sent).toEqual([
      { platform: 'linux', leg: 'relay', relay_id: 'r1', node_id: 'n1', sni: 'relay.sni', transport: 'xhttp', setup_p50_ms: 80, setup_p95_ms: 80, kbps: 40 },
    ]);
  });

  it('three failures other than 401 turn it off for the page life', async () => {
    const { tel, sent, at } = rig([new ApiStatusError(401, ''), new Error('x'), new Error('x'), new Error('x')]);
    await tel.tick(PATH);
    for (let i = 1; i <= 5; i++) {
      at(i * REPORT_MS);
      tel.pingSample('10.0.0.9', 8443, 'relay.sni', { tlsMs: 30 });
      await tel.tick(PATH);
    }
    expect(tel.disabled()).toBe(true);
    expect(sent).toHaveLength(0);
  });
});
