// The page's service client, bound to the compiled-in bases and the session token.
import { settings } from '../storage/settings';
import { API_BASES } from './bases';
import { createApiClient } from './client';
import { createConnectConfig } from './connect-config';
import { endpoints } from './endpoints';

export { ApiConflictError, ApiStatusError, ApiTransportError } from './errors';
export type { ConfigSource, ConnectConfig } from './connect-config';
export { API_BASES };

// The session token is the auth store's, and that store sits above this module (it fetches the
// profile through `ep`), so it installs its getter here when it is built; until then there is no
// session and no request carries a token.
let sessionToken: () => string | null = () => null;
export function bindSessionToken(getter: () => string | null): void {
  sessionToken = getter;
}

export const api = createApiClient({
  bases: API_BASES,
  fetch: (input, init) => fetch(input, init),
  token: () => sessionToken(),
  local: settings.local,
  now: () => Date.now(),
});

export const { apiRequest, currentApiBase, isMirrorActive, onApiRouteChange, probeApiBases } = api;

export const ep = endpoints(api);

export const WEB_SITE: string =
  (typeof __PELBUX_SETTINGS__ === 'undefined' ? undefined : __PELBUX_SETTINGS__.PELBUX_WEB_SITE) || 'pelbux.example';

export const { fetchConnectConfig, lastRelayServer } = createConnectConfig({
  get: (path, o) => api.get(path, o),
  local: settings.local,
  now: () => Date.now(),
  random: Math.random,
  sleep: (ms) => new Promise((r) => setTimeout(r, ms)),
  later: (fn) => void setTimeout(fn, 0),
  webSite: WEB_SITE,
  bases: API_BASES,
});
