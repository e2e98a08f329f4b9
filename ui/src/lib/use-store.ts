// Binds a vanilla zustand store to a Preact component: the component redraws when the selected
// slice changes (compared with Object.is), and stops listening when it unmounts.
import { useEffect, useReducer, useRef } from 'preact/hooks';
import type { StoreApi } from 'zustand/vanilla';

export function useStore<S, T>(store: StoreApi<S>, selector: (s: S) => T): T {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const selected = selector(store.getState());
  const last = useRef(selected);
  const pick = useRef(selector);
  last.current = selected;
  pick.current = selector;
  useEffect(() => {
    const check = () => {
      const next = pick.current(store.getState());
      if (!Object.is(next, last.current)) redraw(0);
    };
    check(); // a change between the first draw and this subscription
    return store.subscribe(check);
  }, [store]);
  return selected;
}
