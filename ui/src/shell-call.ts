// The bottom of the bridge: the shell's object and one command call. `bridge.ts` builds on it,
// and `shell-open.ts` (a chunk loaded on first use) calls through it without importing the
// bridge that loads it.
import type { ShellBridge } from './shell-api';

export function shell(): ShellBridge {
  const b = window.__PELBUX__;
  // Outside the shell (a plain browser) every call fails the way a missing feature does.
  if (!b) throw new Error('window.__PELBUX__ is not defined');
  return b;
}

export async function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return (await shell().invoke(cmd, args ?? {})) as T;
}
