import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

import { ApiConflictError, ApiStatusError } from '../api/errors';
import { createTunnelRulesStore, readRules, ruleKind, type RulesDeps } from './store';

describe('ruleKind', () => {
  it.each([
    ['10.0.0.1', 'ip'],
    [' 192.168.1.0/24 ', 'ip'],
    ['10.0.0.0/8', 'ip'],
    ['10.0.0.0/100', 'domain'],
    ['1000.0.0.1', 'domain'],
    ['10.0.0', 'domain'],
    ['10.0.0.1/', 'domain'],
    ['*.example.com', 'domain'],
    ['1.2.3.4.5', 'domain'],
  ])('%s is %s', (value, kind) => expect(ruleKind(value)).toBe(kind));
});

describe('readRules', () => {
  it.each([null, 'x', [], { enabled: true }, { rules: 'no' }])('%j gives the defaults', (v) => {
    expect(readRules(v)).toEqual({ enabled: false, mode: 'full', ignorePreset: false, rules: [], rev: 0 });
  });

  it('keeps valid rules only and reads the flags strictly', () => {
    const good = { id: 'a', kind: 'ip', value: '1.1.1.1', target: 'proxy-noloc', enabled: false };
    const r = readRules({
      enabled: 'true',
      mode: 'selective',
      ignorePreset: true,
      rev: '7',
      rules: [good, { ...good, target: 'tor' }, { ...good, kind: 'cidr' }, { ...good, enabled: 1 }, { ...good, id: 3 }, null],
    });
    expect(r).toEqual({ enabled: false, mode: 'selective', ignorePreset: true, rules: [good], rev: 0 });
    expect(readRules({ rules: [], mode: 'other', rev: 4 })).toMatchObject({ mode: 'full', rev: 4 });
  });
});

function harness(over: Partial<RulesDeps> = {}) {
  let n = 0;
  const base = {
    getRules: vi.fn(async (): Promise<unknown> => ({ enabled: true, mode: 'full', ignorePreset: false, rules: [], rev: 3 })),
    putRules: vi.fn(async (): Promise<unknown> => ({ rev: 4 })),
    getDomainRules: vi.fn(async (): Promise<unknown> => ({ bypass: ['a.ru', 'b.ru'], proxy: ['a.ru'], proxy_noloc: ['c.com'] })),
    newId: () => `id${++n}`,
  };
  const deps = { ...base, ...over } as typeof base;
  return { deps, store: createTunnelRulesStore(deps) };
}

describe('TunnelRulesStore', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('saves once, 500 ms after the last of quick changes, and takes the new revision', async () => {
    const { deps, store } = harness();
    await store.getState().fetch();
    const s = store.getState();
    s.addRule(' example.com ', 'direct');
    await vi.advanceTimersByTimeAsync(300);
    s.setMode('selective');
    await vi.advanceTimersByTimeAsync(300);
    s.addRule('10.1.0.0/16', 'proxy');
    expect(store.getState().saveStatus).toBe('saving');
    await vi.advanceTimersByTimeAsync(499);
    expect(deps.putRules).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(deps.putRules).toHaveBeenCalledTimes(1);
    expect(deps.putRules.mock.calls[0]).toEqual([
      {
        enabled: true,
        mode: 'selective',
        ignorePreset: false,
        rev: 3,
        rules: [
          { id: 'id1', kind: 'domain', value: 'example.com', target: 'direct', enabled: true },
          { id: 'id2', kind: 'ip', value: '10.1.0.0/16', target: 'proxy', enabled: true },
        ],
      },
    ]);
    expect(store.getState()).toMatchObject({ rev: 4, saveStatus: 'saved' });
  });

  it('does not save changes made before the rules were loaded, nor an empty rule', async () => {
    const { deps, store } = harness();
    store.getState().addRule('x.com', 'proxy');
    store.getState().addRule('   ', 'proxy');
    await vi.advanceTimersByTimeAsync(2000);
    expect(deps.putRules).not.toHaveBeenCalled();
    expect(store.getState().rules).toHaveLength(1);
    expect(store.getState().saveStatus).toBe('idle');
  });

  it('a failed load still counts as loaded, with the error', async () => {
    const { store } = harness({ getRules: vi.fn(async () => Promise.reject(new Error('down'))) });
    await store.getState().fetch();
    expect(store.getState()).toMatchObject({ loaded: true, loading: false, loadError: true });
  });

  it('a 409 takes the service copy and raises the conflict; another failure is an error', async () => {
    const copy = { enabled: true, mode: 'selective', ignorePreset: true, rev: 9, rules: [{ id: 's', kind: 'domain', value: 'srv.com', target: 'proxy', enabled: true }] };
    const putRules = vi
      .fn<() => Promise<unknown>>()
      .mockRejectedValueOnce(new ApiConflictError(copy))
      .mockRejectedValueOnce(new ApiStatusError(500, 'boom'));
    const { store } = harness({ putRules });
    await store.getState().fetch();
    store.getState().addRule('mine.com', 'proxy');
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState()).toMatchObject({ conflict: true, saveStatus: 'idle', rev: 9, mode: 'selective' });
    expect(store.getState().rules.map((r) => r.value)).toEqual(['srv.com']);
    store.getState().clearConflict();
    store.getState().toggleRule('s');
    await vi.advanceTimersByTimeAsync(500);
    expect(store.getState()).toMatchObject({ conflict: false, saveStatus: 'error' });
    expect(store.getState().rules[0].enabled).toBe(false);
  });

  // A slow service: every PUT waits until the test answers it.
  function slowService() {
    const answers: Array<(v: unknown, fail?: boolean) => void> = [];
    const putRules = vi.fn(
      () => new Promise<unknown>((resolve, reject) => answers.push((v, fail) => (fail ? reject(v) : resolve(v)))),
    );
    const h = harness({ putRules });
    const bodies = () => putRules.mock.calls.map((c) => (c as unknown as [{ rev: number; rules: { value: string }[] }])[0]);
    return { ...h, putRules, bodies, answer: (i: number, v: unknown, fail = false) => answers[i]!(v, fail) };
  }

  it('one save at a time: a change made during a save goes out after it, on the revision it returned', async () => {
    const w = slowService();
    await w.store.getState().fetch();
    const s = w.store.getState();
    s.addRule('a.com', 'proxy');
    await vi.advanceTimersByTimeAsync(500);
    s.addRule('b.com', 'proxy');
    await vi.advanceTimersByTimeAsync(300);
    s.addRule('c.com', 'proxy');
    await vi.advanceTimersByTimeAsync(2_000); // its debounce ran out while the first is in flight
    expect(w.putRules).toHaveBeenCalledTimes(1);
    expect(w.store.getState().saveStatus).toBe('saving');
    w.answer(0, { rev: 4 });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.bodies().map((b) => [b.rev, b.rules.map((r) => r.value)])).toEqual([
      [3, ['a.com']],
      [4, ['a.com', 'b.com', 'c.com']],
    ]);
    expect(w.store.getState()).toMatchObject({ rev: 4, saveStatus: 'saving' });
    // A change whose debounce still runs when the save is answered: the status waits for it.
    s.addRule('d.com', 'proxy');
    await vi.advanceTimersByTimeAsync(100);
    w.answer(1, { rev: 5 });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.store.getState()).toMatchObject({ rev: 5, saveStatus: 'saving' });
    await vi.advanceTimersByTimeAsync(400);
    expect(w.bodies().at(-1)).toMatchObject({ rev: 5 });
    w.answer(2, { rev: 6 });
    await vi.advanceTimersByTimeAsync(0);
    expect(w.store.getState()).toMatchObject({ rev: 6, saveStatus: 'saved', conflict: false });
    expect(w.putRules).toHaveBeenCalledTimes(3);
  });

  it('a conflict during a save with a change waiting takes the service copy and sends nothing more', async () => {
    const w = slowService();
    await w.store.getState().fetch();
    w.store.getState().addRule('a.com', 'proxy');
    await vi.advanceTimersByTimeAsync(500);
    w.store.getState().addRule('b.com', 'proxy');
    await vi.advanceTimersByTimeAsync(500);
    w.answer(0, new ApiConflictError({ enabled: true, mode: 'full', rev: 8, rules: [] }), true);
    await vi.advanceTimersByTimeAsync(2_000);
    expect(w.putRules).toHaveBeenCalledTimes(1);
    expect(w.store.getState()).toMatchObject({ rev: 8, rules: [], conflict: true, saveStatus: 'idle' });
  });

  it('imports each domain and target pair once, also when imported twice', async () => {
    const { deps, store } = harness();
    await store.getState().fetch();
    store.getState().addRule('a.ru', 'direct');
    await store.getState().importPreset();
    await store.getState().importPreset();
    const pairs = store.getState().rules.map((r) => `${r.value}>${r.target}`);
    expect(pairs).toEqual(['a.ru>direct', 'b.ru>direct', 'a.ru>proxy', 'c.com>proxy-noloc']);
    expect(store.getState()).toMatchObject({ ignorePreset: true, importing: false });
    await vi.advanceTimersByTimeAsync(500);
    expect(deps.putRules).toHaveBeenCalledTimes(1);
  });

  it('a failed import changes nothing but the error; reset keeps the revision', async () => {
    const { store } = harness({ getDomainRules: vi.fn(async () => Promise.reject(new Error('x'))) });
    await store.getState().fetch();
    store.getState().setEnabled(true);
    store.getState().addRule('a.com', 'proxy');
    await store.getState().importPreset();
    expect(store.getState()).toMatchObject({ importing: false, importError: true, ignorePreset: false });
    store.getState().reset();
    expect(store.getState()).toMatchObject({ enabled: false, mode: 'full', ignorePreset: false, rules: [], rev: 3 });
  });
});
