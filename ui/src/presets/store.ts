// Account presets: the interface settings saved to the account, and those saved by the user's
// other devices applied here. A baseline (the JSON of the last payload known to match the
// account) keeps pushes to real changes.
import { createStore, type StoreApi } from 'zustand/vanilla';

import { ApiConflictError } from '../api/errors';
import { isRecord } from '../storage/kv';

export type PresetsStatus = 'idle' | 'saving' | 'saved' | 'error';

export interface PresetsPayload {
  version: 1;
  pinnedServerIds: string[];
  serverView: 'list' | 'grid';
  pingAutoRefresh: boolean;
  autoConnect: boolean;
  autoUpdate: boolean;
  locale: 'ru' | 'en';
  tunnelRulesRev: number;
}

export type LocalValues = Omit<PresetsPayload, 'version' | 'tunnelRulesRev'>;

export interface PresetsState {
  saveEnabled: boolean;
  applyEnabled: boolean;
  status: PresetsStatus;
  updatedAt: string | null;
  appliedFromOther: boolean;
  setSaveEnabled(on: boolean): void;
  setApplyEnabled(on: boolean): void;
  dismissApplied(): void;
}

export interface PresetsDeps {
  request(method: 'GET' | 'PUT', body?: unknown): Promise<unknown>;
  token(): string | null;
  onTokenChange(fn: () => void): () => void;
  // Called after any change of what readLocal or rulesRev answer; answers the unsubscribe.
  onLocalChange(fn: () => void): () => void;
  deviceId(): string;
  readLocal(): LocalValues;
  // Takes over one field of another device's payload.
  applyLocal<K extends keyof LocalValues>(field: K, value: LocalValues[K]): void;
  rulesRev(): number;
  refetchRules(): void;
  flags: { save(): boolean; setSave(on: boolean): void; apply(): boolean; setApply(on: boolean): void };
}

export const PUSH_DELAY_MS = 1_500;
export const CHECK_EVERY_MS = 4_000;
export const PULL_EVERY_MS = 60_000;

function uniqueTexts(v: unknown): string[] | undefined {
  if (!Array.isArray(v)) return undefined;
  const out: string[] = [];
  for (const x of v) if (typeof x === 'string' && x !== '' && !out.includes(x)) out.push(x);
  return out;
}

export function createPresets(deps: PresetsDeps) {
  let baseline: string | undefined;
  let highestRev = 0;
  let pulling = false;
  let pushing = false;
  let pushTimer: ReturnType<typeof setTimeout> | undefined;
  let checkTimer: ReturnType<typeof setTimeout> | undefined;
  let checkOrigin: number | undefined;

  const store: StoreApi<PresetsState> = createStore<PresetsState>((set) => ({
    saveEnabled: deps.flags.save(),
    applyEnabled: deps.flags.apply(),
    status: 'idle',
    updatedAt: null,
    appliedFromOther: false,
    setSaveEnabled(on) {
      deps.flags.setSave(on);
      set({ saveEnabled: on, status: 'idle' });
      armCheck();
      if (on) void push();
    },
    setApplyEnabled(on) {
      deps.flags.setApply(on);
      set({ applyEnabled: on });
      if (on) void pull();
    },
    dismissApplied: () => set({ appliedFromOther: false }),
  }));

  function localPayload(): PresetsPayload {
    return { version: 1, ...deps.readLocal(), tunnelRulesRev: Math.max(highestRev, deps.rulesRev()) };
  }

  // Takes over what another device saved; answers whether anything changed.
  function applyPayload(p: unknown, fromDevice: unknown): boolean {
    if (!store.getState().applyEnabled || fromDevice === deps.deviceId() || !isRecord(p)) return false;
    const local = deps.readLocal();
    let changed = false;
    const take = <K extends keyof LocalValues>(field: K, value: LocalValues[K] | undefined) => {
      if (value === undefined || JSON.stringify(value) === JSON.stringify(local[field])) return;
      deps.applyLocal(field, value);
      changed = true;
    };
    take('pinnedServerIds', uniqueTexts(p.pinnedServerIds));
    take('serverView', p.serverView === 'list' || p.serverView === 'grid' ? p.serverView : undefined);
    take('pingAutoRefresh', typeof p.pingAutoRefresh === 'boolean' ? p.pingAutoRefresh : undefined);
    take('autoConnect', typeof p.autoConnect === 'boolean' ? p.autoConnect : undefined);
    take('autoUpdate', typeof p.autoUpdate === 'boolean' ? p.autoUpdate : undefined);
    take('locale', p.locale === 'ru' || p.locale === 'en' ? p.locale : undefined);
    const rev = p.tunnelRulesRev;
    if (typeof rev === 'number' && Number.isFinite(rev) && rev > highestRev) {
      highestRev = rev;
      if (rev > deps.rulesRev()) deps.refetchRules();
    }
    return changed;
  }

  function handleRecord(r: unknown): boolean {
    const rec = isRecord(r) ? r : {};
    const changed = applyPayload(rec.payload, rec.deviceId);
    store.setState({ updatedAt: typeof rec.updatedAt === 'string' ? rec.updatedAt : null });
    if (rec.payload !== undefined && rec.payload !== null) {
      baseline = JSON.stringify(localPayload());
    } else {
      baseline = undefined;
      schedulePresetsPush(0);
    }
    return changed;
  }

  async function pull(): Promise<void> {
    if (pulling || !deps.token()) return;
    pulling = true;
    try {
      const changed = handleRecord(await deps.request('GET'));
      store.setState(changed ? { status: 'idle', appliedFromOther: true } : { status: 'idle' });
    } catch {
      store.setState({ status: 'error' });
    } finally {
      pulling = false;
    }
  }

  async function push(): Promise<void> {
    if (pushing || !deps.token() || !store.getState().saveEnabled) return;
    const payload = localPayload();
    const json = JSON.stringify(payload);
    if (json === baseline) return;
    pushing = true;
    store.setState({ status: 'saving' });
    try {
      const answer = await deps.request('PUT', { payload, deviceId: deps.deviceId(), updatedAt: store.getState().updatedAt });
      baseline = json;
      store.setState({
        updatedAt: isRecord(answer) && typeof answer.updatedAt === 'string' ? answer.updatedAt : null,
        status: 'saved',
      });
    } catch (e) {
      if (e instanceof ApiConflictError) {
        const changed = handleRecord(e.body);
        store.setState(changed ? { status: 'idle', appliedFromOther: true } : { status: 'idle' });
      } else {
        store.setState({ status: 'error' });
      }
    } finally {
      pushing = false;
    }
  }

  function schedulePresetsPush(delay = PUSH_DELAY_MS): void {
    if (pushTimer !== undefined) clearTimeout(pushTimer);
    pushTimer = setTimeout(() => {
      pushTimer = undefined;
      void push();
    }, delay);
  }

  // The 4-s comparison. A check that finds nothing to push would find nothing on every later tick
  // until the local values, the baseline, the saving flag or the token change, so the ticks run
  // only from such a change until a check finds nothing: an idle page does not wake every 4 s.
  // The ticks keep the grid of a steady 4-s interval from the start, so a difference is found at
  // the same tick as it would be there.
  function check(): boolean {
    if (!deps.token() || !store.getState().saveEnabled || baseline === undefined) return false;
    if (JSON.stringify(localPayload()) === baseline) return false;
    schedulePresetsPush();
    return true;
  }

  function armCheck(): void {
    if (checkOrigin === undefined || checkTimer !== undefined) return;
    const into = (((Date.now() - checkOrigin) % CHECK_EVERY_MS) + CHECK_EVERY_MS) % CHECK_EVERY_MS;
    checkTimer = setTimeout(() => {
      checkTimer = undefined;
      if (check()) armCheck();
    }, CHECK_EVERY_MS - into);
  }

  // The four triggers; answers the stop.
  function start(): () => void {
    checkOrigin = Date.now();
    if (deps.token()) void pull();
    const offToken = deps.onTokenChange(() => {
      baseline = undefined;
      highestRev = 0;
      store.setState({ updatedAt: null, status: 'idle', appliedFromOther: false });
      armCheck();
      if (deps.token()) void pull();
    });
    const offLocal = deps.onLocalChange(armCheck);
    armCheck();
    const poll = setInterval(() => {
      if (!deps.token()) return;
      if (!store.getState().applyEnabled && baseline !== undefined) return;
      void pull();
    }, PULL_EVERY_MS);
    return () => {
      offToken();
      offLocal();
      checkOrigin = undefined;
      if (checkTimer !== undefined) clearTimeout(checkTimer);
      checkTimer = undefined;
      clearInterval(poll);
      if (pushTimer !== undefined) clearTimeout(pushTimer);
    };
  }

  return { store, pull, push, schedulePresetsPush, start, baseline: () => baseline };
}

export type Presets = ReturnType<typeof createPresets>;
