// Phone-mode settings as the page holds them, and the rules over them. The backend never
// answers the stored password, only whether one is set: `password` is what the user typed here
// (empty until then), and an empty one is not sent, so the stored login keeps its password.
import { isRecord } from '../storage/kv';

export interface PhoneSettings {
  enabled: boolean;
  host: string;
  port: number;
  username: string;
  password: string;
  passwordSet: boolean;
}

export const PHONE_DEFAULTS: PhoneSettings = {
  enabled: false,
  host: '',
  port: 1080,
  username: '',
  password: '',
  passwordSet: false,
};

export const isValid = (s: PhoneSettings) => s.host.trim() !== '' && s.port > 0 && s.port <= 65535;
export const isActive = (s: PhoneSettings) => s.enabled && isValid(s);

export const sameSettings = (a: PhoneSettings, b: PhoneSettings) =>
  a.host.trim() === b.host.trim() &&
  a.port === b.port &&
  a.username.trim() === b.username.trim() &&
  a.password === b.password &&
  a.passwordSet === b.passwordSet;

// A received record over a fallback: each field only when it has a usable value.
export function mergePhone(v: unknown, fallback: PhoneSettings): PhoneSettings {
  if (!isRecord(v)) return { ...fallback };
  return {
    enabled: typeof v.enabled === 'boolean' ? v.enabled : fallback.enabled,
    host: typeof v.host === 'string' && v.host.trim() !== '' ? v.host.trim() : fallback.host,
    port: typeof v.port === 'number' && v.port > 0 ? v.port : fallback.port,
    username: typeof v.username === 'string' ? v.username : fallback.username,
    password: typeof v.password === 'string' ? v.password : fallback.password,
    passwordSet: typeof v.passwordSet === 'boolean' ? v.passwordSet : fallback.passwordSet,
  };
}

// What the backend's phone commands take: the password only when one was typed (left out, the
// backend keeps the stored one for the stored login, and a changed login has none).
export const phoneArgs = (s: PhoneSettings): Record<string, unknown> => ({
  host: s.host.trim(),
  port: s.port,
  username: s.username.trim(),
  ...(s.password !== '' ? { password: s.password } : {}),
});

// The port field: digits only, at most five, empty meaning 0; leading zeros fall away since
// the number is what is kept.
export function portFromInput(text: string): number {
  const digits = text.replace(/\D/g, '').slice(0, 5);
  return digits === '' ? 0 : Number(digits);
}

export const portText = (port: number) => (port > 0 ? String(port) : '');
