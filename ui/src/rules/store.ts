// The personal tunnelling rules, kept on the service and edited on the tunnelling screen.
// Changes are saved 500 ms after the last one, and only once the rules were loaded, so a change
// made before the first answer never overwrites the service's copy. One save is in flight at a
// time: each carries the revision the one before it got back, so a slow service never sees two
// saves on the same revision (the second would be refused as another device's change).
import { createStore, type StoreApi } from 'zustand/vanilla';

import { ApiConflictError } from '../api/errors';
import { isRecord } from '../storage/kv';

export type RuleKind = 'domain' | 'ip';
export type RuleTarget = 'proxy' | 'direct' | 'proxy-noloc';
export type RulesMode = 'full' | 'selective';
export type SaveStatus = 'idle' | 'saving' | 'saved' | 'error';

export interface TunnelRule {
  id: string;
  kind: RuleKind;
  value: string;
  target: RuleTarget;
  enabled: boolean;
}

export interface RulesData {
  enabled: boolean;
  mode: RulesMode;
  ignorePreset: boolean;
  rules: TunnelRule[];
  rev: number;
}

export interface TunnelRulesState extends RulesData {
  version: 1;
  loaded: boolean;
  loading: boolean;
  loadError: boolean;
  saveStatus: SaveStatus;
  importing: boolean;
  importError: boolean;
  conflict: boolean;
  fetch(): Promise<void>;
  setEnabled(on: boolean): void;
  setMode(mode: RulesMode): void;
  setIgnorePreset(on: boolean): void;
  addRule(value: string, target: RuleTarget): void;
  removeRule(id: string): void;
  toggleRule(id: string): void;
  setRuleTarget(id: string, target: RuleTarget): void;
  importPreset(): Promise<void>;
  reset(): void;
  clearConflict(): void;
}

export const SAVE_DELAY_MS = 500;
const TARGETS: readonly RuleTarget[] = ['proxy', 'direct', 'proxy-noloc'];
const IPV4 = /^\d{1,3}(\.\d{1,3}){3}(\/\d{1,2})?$/;

export function ruleKind(value: string): RuleKind {
  return IPV4.test(value.trim()) ? 'ip' : 'domain';
}

export function newRuleId(
  c: { randomUUID?: () => string } | undefined = globalThis.crypto,
  now: () => number = Date.now,
): string {
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return `r-${now().toString(36)}-${Math.floor(Math.random() * 1e9).toString(36)}`;
}

function readRule(v: unknown): TunnelRule | undefined {
  if (!isRecord(v)) return undefined;
  const { id, kind, value, target, enabled } = v;
  if (typeof id !== 'string' || typeof value !== 'string' || typeof enabled !== 'boolean') return undefined;
  if (kind !== 'domain' && kind !== 'ip') return undefined;
  if (!TARGETS.includes(target as RuleTarget)) return undefined;
  return { id, kind, value, target: target as RuleTarget, enabled };
}

// The rules as the service answers them; anything that is not a record with a rule list gives
// the defaults.
export function readRules(v: unknown): RulesData {
  if (!isRecord(v) || !Array.isArray(v.rules)) {
    return { enabled: false, mode: 'full', ignorePreset: false, rules: [], rev: 0 };
  }
  return {
    enabled: v.enabled === true,
    mode: v.mode === 'selective' ? 'selective' : 'full',
    ignorePreset: v.ignorePreset === true,
    rules: v.rules.map(readRule).filter((r): r is TunnelRule => r !== undefined),
    rev: typeof v.rev === 'number' && Number.isFinite(v.rev) ? v.rev : 0,
  };
}

export interface RulesDeps {
  getRules(): Promise<unknown>;
  putRules(body: Omit<RulesData, never>): Promise<unknown>;
  getDomainRules(): Promise<unknown>;
  newId?: () => string;
}

const IMPORT_LISTS: readonly [string, RuleTarget][] = [
  ['bypass', 'direct'],
  ['proxy', 'proxy'],
  ['proxy_noloc', 'proxy-noloc'],
];

export function createTunnelRulesStore(deps: RulesDeps): StoreApi<TunnelRulesState> {
  const newId = deps.newId ?? (() => newRuleId());
  let timer: ReturnType<typeof setTimeout> | undefined;
  let inFlight = false;
  // A save came due while another was in flight: it goes out when that one is answered.
  let due = false;

  const store = createStore<TunnelRulesState>((set, get) => {
    const data = (): RulesData => {
      const s = get();
      return { enabled: s.enabled, mode: s.mode, ignorePreset: s.ignorePreset, rules: s.rules, rev: s.rev };
    };

    // A later change is pending while its debounce runs or its save waits for this one.
    const pending = () => timer !== undefined || due;

    async function save(): Promise<void> {
      timer = undefined;
      if (inFlight) {
        due = true;
        return;
      }
      inFlight = true;
      due = false;
      try {
        const answer = await deps.putRules(data());
        const rev = isRecord(answer) && typeof answer.rev === 'number' ? answer.rev : get().rev;
        set(pending() ? { rev } : { rev, saveStatus: 'saved' });
      } catch (e) {
        if (e instanceof ApiConflictError) {
          // The service's copy replaces the local rules, changes made meanwhile included.
          if (timer !== undefined) clearTimeout(timer);
          timer = undefined;
          due = false;
          set({ ...readRules(e.body), saveStatus: 'idle', conflict: true });
        } else if (!pending()) set({ saveStatus: 'error' });
      } finally {
        inFlight = false;
      }
      if (due) void save();
    }

    // A change is kept locally at once; the service hears of it after the last change.
    function change(patch: Partial<RulesData>): void {
      set(patch);
      if (!get().loaded) return;
      set({ saveStatus: 'saving' });
      if (timer !== undefined) clearTimeout(timer);
      timer = setTimeout(() => void save(), SAVE_DELAY_MS);
    }

    const mapRule = (id: string, f: (r: TunnelRule) => TunnelRule) =>
      change({ rules: get().rules.map((r) => (r.id === id ? f(r) : r)) });

    return {
      version: 1,
      enabled: false,
      mode: 'full',
      ignorePreset: false,
      rules: [],
      rev: 0,
      loaded: false,
      loading: false,
      loadError: false,
      saveStatus: 'idle',
      importing: false,
      importError: false,
      conflict: false,

      async fetch() {
        set({ loading: true });
        try {
          const v = await deps.getRules();
          set({ ...readRules(v), loaded: true, loading: false, loadError: false });
        } catch {
          set({ loaded: true, loading: false, loadError: true });
        }
      },
      setEnabled: (on) => change({ enabled: on }),
      setMode: (mode) => change({ mode }),
      setIgnorePreset: (on) => change({ ignorePreset: on }),
      addRule(value, target) {
        const v = value.trim();
        if (v === '') return;
        change({ rules: [...get().rules, { id: newId(), kind: ruleKind(v), value: v, target, enabled: true }] });
      },
      removeRule: (id) => change({ rules: get().rules.filter((r) => r.id !== id) }),
      toggleRule: (id) => mapRule(id, (r) => ({ ...r, enabled: !r.enabled })),
      setRuleTarget: (id, target) => mapRule(id, (r) => ({ ...r, target })),
      async importPreset() {
        set({ importing: true, importError: false });
        let answer: unknown;
        try {
          answer = await deps.getDomainRules();
        } catch {
          set({ importing: false, importError: true });
          return;
        }
        const rules = [...get().rules];
        const have = new Set(rules.map((r) => `${r.target}\n${r.value}`));
        for (const [list, target] of IMPORT_LISTS) {
          const values = isRecord(answer) && Array.isArray(answer[list]) ? answer[list] : [];
          for (const d of values) {
            if (typeof d !== 'string' || d.trim() === '') continue;
            const value = d.trim();
            const key = `${target}\n${value}`;
            if (have.has(key)) continue;
            have.add(key);
            rules.push({ id: newId(), kind: ruleKind(value), value, target, enabled: true });
          }
        }
        set({ importing: false });
        change({ rules, ignorePreset: true });
      },
      reset: () => change({ enabled: false, mode: 'full', ignorePreset: false, rules: [] }),
      clearConflict: () => set({ conflict: false }),
    };
  });
  return store;
}
