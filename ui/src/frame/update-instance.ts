// The page's one update controller, wired to the bridge, the service client and storage.
import { api } from '../api';
import { appVersion, invoke } from '../bridge';
import { settings } from '../storage/settings';
import { VpnStore } from '../stores/vpn';
import { createUpdateStore } from './update';

export const update = createUpdateStore({
  invoke,
  get: (path, o) => api.get(path, o),
  currentApiBase: api.currentApiBase,
  settings,
  version: appVersion,
  userAgent: typeof navigator === 'undefined' ? '' : navigator.userAgent,
  connection: () => VpnStore.getState().state,
});
