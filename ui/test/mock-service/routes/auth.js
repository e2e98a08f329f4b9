// Sign-in and account routes: device codes (pending, approved, expired, "gone"), approving
// another device's code, the profile per token, the quota and device registration.

export const defaults = () => ({
  // What /auth/device/code hands out next (a counter makes each code its own).
  deviceCodeSeq: 0,
  deviceCodeExpiresIn: 300,
  // A fixed failure for /auth/device/code: {status, body} or null.
  deviceCodeFailure: null,
  // Profiles by token; a token without one gets a plain profile.
  profiles: {
    'test-token': { id: 'u1', username: 'tester', email: 'user@pelbux.example', subscription_tier: 'pro', oauth_provider: 'google' },
  },
  quota: { tier: 'pro', traffic_used: 1536 * 1024 * 1024, traffic_limit: 100 * 1024 ** 3 },
  // Answers of /auth/device/authorize by user code: a status (200, 409, 410, 404); unknown → 404.
  authorizeCodes: {},
  // Registered devices: the bodies of /api/user/devices/register in order.
  devices: [],
});

function bearer(headers) {
  const a = headers.authorization ?? '';
  return a.startsWith('Bearer ') ? a.slice(7) : '';
}

export const routes = [
  {
    method: 'POST',
    path: '/auth/device/code',
    handle({ state }) {
      if (state.deviceCodeFailure) return state.deviceCodeFailure;
      state.deviceCodeSeq += 1;
      const n = state.deviceCodeSeq;
      const device_code = `dc-${n}`;
      const user_code = `ABCD-${String(1000 + n).slice(-4)}`;
      state.deviceCodes[device_code] = { user_code, approved: false, expired: false, gone: false, token: null };
      return {
        status: 200,
        body: { device_code, user_code, verification_url: 'https://pelbux.example/device', expires_in: state.deviceCodeExpiresIn },
      };
    },
  },
  {
    method: 'POST',
    path: '/auth/device/token',
    handle({ state, body }) {
      const c = state.deviceCodes[body && body.device_code];
      if (!c) return { status: 404, body: { error: 'unknown device code' } };
      // `gone`: a text naming it; `bare410`: status 410 with nothing to read; `expired`: a text.
      if (c.gone) return { status: 400, body: { error: 'Device code is gone' } };
      if (c.bare410) return { status: 410, body: {} };
      if (c.expired) return { status: 400, body: { error: 'expired_token' } };
      if (!c.approved) return { status: 428, body: { error: 'authorization_pending' } };
      const token = c.token || `tok-${body.device_code}`;
      if (!state.tokens.includes(token)) state.tokens.push(token);
      return { status: 200, body: { token } };
    },
  },
  {
    method: 'POST',
    path: '/auth/device/authorize',
    handle({ state, body, headers }) {
      if (!state.tokens.includes(bearer(headers))) return { status: 401, body: { error: 'unauthorized' } };
      const code = body && body.user_code;
      const s = state.authorizeCodes[code] ?? 404;
      if (s === 200) return { status: 200, body: { ok: true } };
      if (s === 409) return { status: 409, body: { error: 'already used' } };
      if (s === 410) return { status: 410, body: {} };
      return { status: 404, body: { error: 'Unknown code' } };
    },
  },
  {
    method: 'GET',
    path: '/api/user/profile',
    handle({ state, headers }) {
      // A plain profile numbered by the token's place, never naming the token itself.
      const t = bearer(headers);
      const n = state.tokens.indexOf(t);
      return { status: 200, body: state.profiles[t] ?? { id: `u${n}`, username: `user${n}`, email: `user${n}@pelbux.example` } };
    },
  },
  {
    method: 'GET',
    path: '/api/user/quota',
    handle: ({ state }) => ({ status: 200, body: state.quota }),
  },
  {
    method: 'POST',
    path: '/api/user/devices/register',
    handle({ state, body }) {
      state.devices.push(body);
      return { status: 200, body: { ok: true } };
    },
  },
];
