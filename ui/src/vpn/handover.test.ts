import { describe, expect, it } from 'vitest';

import { configRevText, connectArgs, ksHosts, StaleProfileError } from './handover';

const server = {
  id: 'nl1',
  name: 'nl-1',
  host: '10.0.0.1',
  domain: 'nl1.example',
  xray_port: 443,
  reality_public_key: 'pk',
  reality_server_name: 'sni.example',
  reality_short_id: 'ab',
};
const key = { vless_key: 'uuid-1' };

const ARG_NAMES = ['authToken', 'configRev', 'configSource', 'connectConfig', 'serverDomain', 'serverHost', 'serverName', 'viaRu', 'vlessUuid', 'xrayPort'];

describe('connect arguments', () => {
  it('a server configuration: the ten arguments with their types, mainServer from the configuration', () => {
    const cc = { __source: 'server', configRev: 7, mainServer: { id: 'nl1', publicKey: 'cpk', serverName: 'csni' }, mainServerRevoked: false, dns: { a: 1 } };
    const a = connectArgs(server, key, cc, 'tok');
    expect(Object.keys(a).sort()).toEqual(ARG_NAMES);
    expect(a).toMatchObject({ serverHost: '10.0.0.1', serverName: 'nl-1', serverDomain: 'nl1.example', xrayPort: 443, vlessUuid: 'uuid-1', configSource: 'server', authToken: 'tok', viaRu: true, configRev: '7' });
    const copy = JSON.parse(a.connectConfig);
    expect(copy).not.toHaveProperty('__source');
    expect(copy).not.toHaveProperty('mainServerRevoked');
    expect(copy.dns).toEqual({ a: 1 });
    expect(copy.mainServer).toEqual({ id: 'nl1', security: 'reality', publicKey: 'cpk', serverName: 'csni', shortId: '', fingerprint: 'chrome', xhttpPath: '', xhttpMode: '', xhttpPort: 0, host: '10.0.0.1' });
  });

  it('a cached configuration: mainServer built from the merged record, no domain gives the host', () => {
    const cc = { __source: 'cache', configRev: null, mainServer: { id: 'other', publicKey: 'x', serverName: 'y' } };
    const a = connectArgs({ ...server, domain: null, transports: [{ security: 'reality' }] }, key, cc, null);
    expect(a).toMatchObject({ serverDomain: '10.0.0.1', configSource: 'cache', authToken: null, configRev: null });
    expect(JSON.parse(a.connectConfig).mainServer).toEqual({ id: 'nl1', security: 'reality', publicKey: 'pk', serverName: 'sni.example', shortId: 'ab', fingerprint: 'chrome', xhttpPath: '', xhttpMode: '', xhttpPort: 0, host: '10.0.0.1', transports: [{ security: 'reality' }] });
  });

  it('a revoked configuration goes without mainServer', () => {
    const a = connectArgs(server, key, { __source: 'server', mainServerRevoked: true }, null);
    expect(JSON.parse(a.connectConfig)).toEqual({});
  });

  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['no entry parameters anywhere', { ...server, reality_public_key: undefined }, { __source: 'server' }],
    ['only the default configuration', server, { __source: 'default' }],
    ['a port that is no port', { ...server, xray_port: 70000 }, { __source: 'server' }],
    ['a port that is not a number', { ...server, xray_port: 'x443' }, { __source: 'server' }],
  ])('stale profile: %s', (_n, s, cc) => {
    expect(() => connectArgs(s, key, cc, null)).toThrow(StaleProfileError);
  });

  it('a numeric port text is taken as the integer', () => {
    expect(connectArgs({ ...server, xray_port: '8443' }, key, { __source: 'server' }, null).xrayPort).toBe(8443);
  });

  it.each<[unknown, string | null]>([['7', '7'], [7, '7'], [null, null], [undefined, null], [{ v: 1 }, null], [true, null]])(
    'configRev %j travels as %j',
    (v, want) => expect(configRevText(v)).toBe(want),
  );
});

describe('kill-switch hosts', () => {
  it('in order, without duplicates or empties, API hosts last', () => {
    const copy = {
      nodeIps: ['10.0.0.5', '', '10.0.0.1'],
      mainServer: { host: '10.0.0.6' },
      relayServer: { host: '10.0.0.7' },
      relayServers: [{ host: '10.0.0.7' }, { host: '10.0.0.8' }, {}],
      nolocServer: { host: '10.0.0.9' },
    };
    expect(ksHosts(server, copy, ['https://api.example', 'https://api.example:8443', 'bad'])).toEqual([
      '10.0.0.1', 'nl1.example', '10.0.0.5', '10.0.0.6', '10.0.0.7', '10.0.0.8', '10.0.0.9', 'api.example',
    ]);
  });
  it('keeps the first 32', () => {
    const nodeIps = Array.from({ length: 40 }, (_, i) => `10.1.0.${i}`);
    const hosts = ksHosts(server, { nodeIps }, ['https://api.example']);
    expect(hosts).toHaveLength(32);
    expect(hosts.slice(0, 3)).toEqual(['10.0.0.1', 'nl1.example', '10.1.0.0']);
    expect(hosts).not.toContain('api.example');
  });
});
