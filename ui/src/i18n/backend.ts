// How the page words a backend failure: the Russian page shows the backend's text unchanged; the
// English page shows its own text for the failure's kind, and the backend's text only for a
// failure that has no kind and is not in Russian (a platform component's own words).
import { failureKind, failureText } from '../failure';
import { LocaleStore } from './index';
import { BACKEND_EN } from './own';

export function backendFailureText(err: unknown): string {
  const text = failureText(err);
  if (LocaleStore.getState().locale === 'ru') return text;
  const kind = failureKind(err);
  if (kind === null && !/[\u0400-\u04ff]/.test(text)) return text;
  return (kind !== null ? BACKEND_EN[kind] : undefined) ?? BACKEND_EN.Other!;
}
