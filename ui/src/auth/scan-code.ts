// The device code in a scanned or typed text: its "user_code" parameter (any case, decoded)
// when it has one, else the whole text; upper case, only A-Z, 0-9 and "-", at most 9 characters.
export function scannedCode(text: string): string {
  let raw = text;
  const m = /[?&]user_code=([^&#]*)/i.exec(text);
  if (m) {
    try {
      raw = decodeURIComponent(m[1].replace(/\+/g, ' '));
    } catch {
      raw = m[1];
    }
  }
  return raw
    .toUpperCase()
    .replace(/[^A-Z0-9-]/g, '')
    .slice(0, 9);
}

// Whether a typed code is long enough to send: at least 8 characters without the dashes.
export function codeComplete(text: string): boolean {
  return scannedCode(text).replace(/-/g, '').length >= 8;
}
