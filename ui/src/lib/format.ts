// Number formats shared by the screens.
import type { Locale } from '../storage/settings';

const SIZE_UNITS: Record<Locale, string[]> = {
  ru: ['Б', 'КБ', 'МБ', 'ГБ', 'ТБ'],
  en: ['B', 'KB', 'MB', 'GB', 'TB'],
};

// A byte count: the 1024-based unit, up to two decimals without trailing zeros, a decimal
// comma in Russian.
export function formatSize(bytes: number, locale: Locale): string {
  const units = SIZE_UNITS[locale];
  if (!Number.isFinite(bytes) || bytes <= 0) return `0 ${units[0]}`;
  const i = Math.min(4, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))));
  const v = String(Math.round((bytes / 1024 ** i) * 100) / 100);
  return `${locale === 'ru' ? v.replace('.', ',') : v} ${units[i]}`;
}
