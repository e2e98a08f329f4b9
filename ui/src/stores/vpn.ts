// The connection as the frame sees it: the state and the selected server. The connection
// store of the connect flow grows out of this one.
import { createStore } from 'zustand/vanilla';

export type ConnectionState = 'disconnected' | 'connecting' | 'connected' | 'disconnecting' | 'error';

export interface ServerRecord {
  id?: string;
  name?: string;
  [field: string]: unknown;
}

export interface VpnState {
  status: ConnectionState;
  selectedServer: ServerRecord | null;
}

export const VpnStore = createStore<VpnState>(() => ({
  status: 'disconnected',
  selectedServer: null,
}));

// The name the server list shows for a server.
export function serverDisplayName(s: ServerRecord | null): string {
  return s && typeof s.name === 'string' ? s.name : '';
}
