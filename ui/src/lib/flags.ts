// The address of a country's flag image (4:3), a file fetched only when the flag is shown.
export function flagUrl(code: string): string | null {
  const c = code.trim().toLowerCase();
  return /^[a-z]{2}(-[a-z]+)?$/.test(c) ? `/flags/4x3/${c}.svg` : null;
}
