// The service's endpoints as the page calls them, each with its time limit per attempt.
import type { ApiClient } from './client';

type Rec = Record<string, unknown>;

export function endpoints(api: Pick<ApiClient, 'get' | 'post' | 'put'>) {
  return {
    profile: () => api.get<Rec>('/api/user/profile', { timeoutMs: 8_000 }),
    // The profile a token of a sign-in link opens, asked before the page takes that token.
    profileOf: (token: string) => api.get<Rec>('/api/user/profile', { timeoutMs: 8_000, token }),
    deviceCode: () => api.post<Rec>('/auth/device/code'),
    deviceToken: (device_code: string) => api.post<Rec>('/auth/device/token', { device_code }),
    authorizeDevice: (user_code: string) => api.post<unknown>('/auth/device/authorize', { user_code }),
    servers: (timeoutMs: 6_000 | 8_000 | 12_000) => api.get<Rec>('/api/servers', { timeoutMs }),
    serversRev: () => api.get<Rec>('/api/servers/rev', { timeoutMs: 6_000 }),
    vpnKeys: () => api.get<unknown>('/api/vpn/keys', { timeoutMs: 12_000 }),
    provisionKey: () => api.post<Rec>('/api/vpn/provision', {}, { timeoutMs: 12_000 }),
    // 12 s for the server list's callers; the account screen asks without a limit.
    quota: (timeoutMs?: number) => api.get<Rec>('/api/user/quota', timeoutMs === undefined ? {} : { timeoutMs }),
    tunnelRules: () => api.get<Rec>('/api/user/tunnel-rules'),
    putTunnelRules: (body: Rec) => api.put<Rec>('/api/user/tunnel-rules', body),
    domainRules: () => api.get<Rec>('/api/vpn/domain-rules'),
    telemetryPath: (sample: Rec) => api.post<unknown>('/api/telemetry/path', sample, { timeoutMs: 4_000 }),
    diagnosticsReport: (body: Rec) => api.post<unknown>('/api/diagnostics/report', body, { timeoutMs: 6_000 }),
    diagnosticsBundle: (body: Rec) => api.post<Rec>('/api/diagnostics/bundle', body, { timeoutMs: 20_000 }),
    registerDevice: (body: Rec) => api.post<unknown>('/api/user/devices/register', body),
    presets: () => api.get<Rec>('/api/presets', { timeoutMs: 8_000 }),
    putPresets: (body: Rec) => api.put<Rec>('/api/presets', body, { timeoutMs: 8_000 }),
  };
}
