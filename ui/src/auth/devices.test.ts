import { afterEach, describe, expect, it, vi } from 'vitest';
import { createStore } from 'zustand/vanilla';

import type { VpnState } from '../stores/vpn';
import { HEARTBEAT_MS, startHeartbeat } from './devices';

afterEach(() => vi.useRealTimers());

describe('heartbeat', () => {
  it('beats at once and every 300 s while connected with a server, and restarts on a change', () => {
    vi.useFakeTimers();
    const store = createStore<VpnState>(() => ({ state: 'disconnected', selectedServer: { id: 's1' } } as VpnState));
    const sent: unknown[] = [];
    const stop = startHeartbeat(store, async (b) => void sent.push(b.server_id));
    expect(sent).toEqual([]);
    store.setState({ state: 'connected' });
    expect(sent).toEqual(['s1']);
    vi.advanceTimersByTime(HEARTBEAT_MS - 1);
    expect(sent).toEqual(['s1']);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual(['s1', 's1']);
    // a new server restarts the beat from now
    vi.advanceTimersByTime(100_000);
    store.setState({ selectedServer: { id: 's2' } });
    expect(sent).toEqual(['s1', 's1', 's2']);
    vi.advanceTimersByTime(HEARTBEAT_MS - 1);
    expect(sent.length).toBe(3);
    vi.advanceTimersByTime(1);
    expect(sent).toEqual(['s1', 's1', 's2', 's2']);
    // no longer connected, or no server: silence
    store.setState({ state: 'disconnecting' });
    vi.advanceTimersByTime(HEARTBEAT_MS * 2);
    store.setState({ state: 'connected', selectedServer: null });
    vi.advanceTimersByTime(HEARTBEAT_MS * 2);
    expect(sent.length).toBe(4);
    stop();
  });

  it('a failing beat is ignored', async () => {
    const store = createStore<VpnState>(() => ({ state: 'connected', selectedServer: { id: 's1' } } as VpnState));
    const send = vi.fn(() => Promise.reject(new Error('down')));
    const stop = startHeartbeat(store, send);
    await Promise.resolve();
    expect(send).toHaveBeenCalledTimes(1);
    stop();
  });
});
