// The account data and connect routes: servers and their revision, keys, provisioning, quota,
// the connect configuration, link telemetry and diagnosis reports (both recorded in state).

const server = (id, name, host, extra = {}) => ({
  id,
  name,
  host,
  domain: null,
  xray_port: 443,
  reality_public_key: `pk-${id}`,
  reality_server_name: `${id}.sni.test`,
  reality_short_id: 'ab',
  reality_fingerprint: 'chrome',
  transports: [{ security: 'reality' }],
  active_users: 3,
  active_devices: 5,
  ...extra,
});

export const defaults = () => ({
  servers: [server('nl1', 'nl-1', '127.0.0.11'), server('de1', 'de-1', '127.0.0.12')],
  userTier: 'free',
  configRev: '7',
  serversRev: '7',
  keys: [{ id: 'k1', vless_key: '11111111-2222-3333-4444-555555555555' }],
  provisioned: { id: 'k2', vless_key: '99999999-2222-3333-4444-555555555555' },
  quota: { tier: 'pro', traffic_used: 1536, traffic_limit: 10 * 1024 ** 3 },
  // The connect configuration; `mainServer` is filled from the asked server unless null.
  connectConfig: {
    relayServers: [{ id: 'ru1', host: '127.0.0.21', port: 8443, serverName: 'relay.sni.test' }],
    nodeIps: ['127.0.0.31'],
  },
  mainServer: true,
  telemetry: [],
  diagnostics: [],
});

export const routes = [
  {
    method: 'GET',
    path: '/api/servers',
    handle: ({ state }) => ({
      status: 200,
      body: { servers: state.servers, user_tier: state.userTier, config_rev: state.configRev },
    }),
  },
  { method: 'GET', path: '/api/servers/rev', handle: ({ state }) => ({ status: 200, body: { rev: state.serversRev } }) },
  { method: 'GET', path: '/api/vpn/keys', handle: ({ state }) => ({ status: 200, body: state.keys }) },
  { method: 'POST', path: '/api/vpn/provision', handle: ({ state }) => ({ status: 200, body: state.provisioned }) },
  { method: 'GET', path: '/api/user/quota', handle: ({ state }) => ({ status: 200, body: state.quota }) },
  {
    method: 'GET',
    path: '/api/vpn/connect-config',
    handle: ({ state, query }) => {
      const id = typeof query.get === 'function' ? query.get('server_id') : query.server_id;
      const s = state.servers.find((x) => x.id === id);
      const body = { ...state.connectConfig, configRev: state.configRev };
      if (state.mainServer && s) {
        body.mainServer = {
          id: s.id,
          host: s.host,
          publicKey: s.reality_public_key,
          serverName: s.reality_server_name,
          shortId: s.reality_short_id,
          fingerprint: s.reality_fingerprint,
        };
      }
      return { status: 200, body };
    },
  },
  {
    method: 'POST',
    path: '/api/telemetry/path',
    handle: ({ state, body }) => (state.telemetry.push(body), { status: 200, body: {} }),
  },
  {
    method: 'POST',
    path: '/api/diagnostics/report',
    handle: ({ state, body }) => (state.diagnostics.push(body), { status: 200, body: {} }),
  },
];
