// Local and session storage that never throws: a store that is missing, full or forbidden reads
// as empty and ignores writes, so a broken storage never stops the page.
export interface KeyValue {
  get(key: string): string | null;
  set(key: string, value: string): boolean;
  remove(key: string): void;
}

export function wrapStorage(open: () => Storage | null | undefined): KeyValue {
  const store = () => {
    try {
      return open() ?? null;
    } catch {
      return null;
    }
  };
  return {
    get(key) {
      try {
        const v = store()?.getItem(key);
        return typeof v === 'string' ? v : null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        const s = store();
        if (!s) return false;
        s.setItem(key, value);
        return true;
      } catch {
        return false;
      }
    },
    remove(key) {
      try {
        store()?.removeItem(key);
      } catch {
        // ignored like any failing write
      }
    },
  };
}

// A map-backed store for tests and for pages without storage.
export function memoryStorage(init: Record<string, string> = {}): KeyValue & { dump(): Record<string, string> } {
  const m = new Map(Object.entries(init));
  return {
    get: (k) => m.get(k) ?? null,
    set: (k, v) => (m.set(k, v), true),
    remove: (k) => void m.delete(k),
    dump: () => Object.fromEntries(m),
  };
}

export function readJson(kv: KeyValue, key: string): unknown {
  const raw = kv.get(key);
  if (raw === null) return undefined;
  try {
    return JSON.parse(raw) as unknown;
  } catch {
    return undefined;
  }
}

export function writeJson(kv: KeyValue, key: string, value: unknown): void {
  kv.set(key, JSON.stringify(value));
}

export const isRecord = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);

// A store that tells its listeners after every write, so that what depends on stored values can
// wait for a change instead of reading them again on a timer.
export function notifying(kv: KeyValue): KeyValue & { onWrite(fn: () => void): () => void } {
  const listeners = new Set<() => void>();
  const tell = () => listeners.forEach((fn) => fn());
  return {
    get: (key) => kv.get(key),
    set(key, value) {
      const ok = kv.set(key, value);
      tell();
      return ok;
    },
    remove(key) {
      kv.remove(key);
      tell();
    },
    onWrite(fn) {
      listeners.add(fn);
      return () => void listeners.delete(fn);
    },
  };
}
