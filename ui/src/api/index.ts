// The page's service client, bound to the compiled-in bases and the session token.
import { settings } from '../storage/settings';
import { AuthStore } from '../stores/auth';
import { API_BASES } from './bases';
import { createApiClient } from './client';
import { createConnectConfig } from './connect-config';
import { endpoints } from './endpoints';

export { ApiConflictError, ApiStatusError, ApiTransportError } from './errors';
export type { ConfigSource, ConnectConfig } from './connect-config';
export { API_BASES };

export const api = createApiClient({
  bases: API_BASES,
  fetch: (input, init) => fetch(input, init),
  token: () => AuthStore.getState().token,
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
