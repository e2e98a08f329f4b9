// The account's settings data: the personal tunnelling rules (with the revision check), the
// service's domain preset, the account presets (with the updatedAt check) and the support
// bundle. A test plays "another device" by writing `tunnelRules` or `presets` with setState.

export const defaults = () => ({
  // The stored rules; `rev` grows by one with every accepted PUT.
  tunnelRules: { enabled: false, mode: 'full', ignorePreset: false, rules: [], rev: 1 },
  // The service's domain preset.
  domainRules: { bypass: ['yandex.ru', 'vk.com'], proxy: ['youtube.com', 'vk.com'], proxy_noloc: ['kinopoisk.ru'] },
  // The account presets record: {payload?, deviceId, updatedAt}.
  presets: { updatedAt: null },
  presetsSeq: 0,
  // Every bundle received: {body, logsBytes}.
  bundles: [],
  bundleCode: 'SUP-4821',
});

export const routes = [
  { method: 'GET', path: '/api/user/tunnel-rules', handle: ({ state }) => ({ status: 200, body: state.tunnelRules }) },
  {
    method: 'PUT',
    path: '/api/user/tunnel-rules',
    handle: ({ state, body }) => {
      const b = body && typeof body === 'object' ? body : {};
      // A save based on an older revision lost a race with another device.
      if (b.rev !== state.tunnelRules.rev) return { status: 409, body: state.tunnelRules };
      state.tunnelRules = {
        enabled: b.enabled, mode: b.mode, ignorePreset: b.ignorePreset, rules: b.rules, rev: state.tunnelRules.rev + 1,
      };
      return { status: 200, body: { rev: state.tunnelRules.rev } };
    },
  },
  { method: 'GET', path: '/api/vpn/domain-rules', handle: ({ state }) => ({ status: 200, body: state.domainRules }) },
  { method: 'GET', path: '/api/presets', handle: ({ state }) => ({ status: 200, body: state.presets }) },
  {
    method: 'PUT',
    path: '/api/presets',
    handle: ({ state, body }) => {
      const b = body && typeof body === 'object' ? body : {};
      if ((b.updatedAt ?? null) !== (state.presets.updatedAt ?? null)) return { status: 409, body: state.presets };
      state.presetsSeq += 1;
      const updatedAt = new Date(Date.UTC(2026, 0, 1, 12, state.presetsSeq)).toISOString();
      state.presets = { payload: b.payload, deviceId: b.deviceId, updatedAt };
      return { status: 200, body: { updatedAt } };
    },
  },
  {
    method: 'POST',
    path: '/api/diagnostics/bundle',
    handle: ({ state, body }) => {
      const logs = body && typeof body.logs === 'string' ? body.logs : '';
      state.bundles.push({ body, logsBytes: Buffer.byteLength(logs, 'utf8') });
      return { status: 200, body: { code: state.bundleCode } };
    },
  },
];
