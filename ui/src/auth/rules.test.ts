import { describe, expect, it } from 'vitest';

import { formatAccountSize } from '../lib/format';
import { trafficShare } from '../screens/account';
import { deviceKind } from './devices';
import { linkToken } from './links';
import { codeComplete, scannedCode } from './scan-code';

describe('link token', () => {
  it.each([
    ['a URL with other parameters: only the token, decoded', 'pelbux://auth?a=1&token=x%2By%3D&b=2', 'x+y='],
    ['a URL without the parameter', 'pelbux://auth?tok=1', ''],
    ['a URL with an empty token', 'pelbux://auth?token=', ''],
    ['not a URL: raw up to the next "&", undecoded', 'auth token=x%2By&b=2', 'x%2By'],
    ['not a URL: raw to the end', 'token=abc', 'abc'],
    ['not a URL, no parameter', 'hello', ''],
  ])('%s', (_w, text, token) => expect(linkToken(text)).toBe(token));
});

describe('scanned code', () => {
  it.each([
    ['typed in lower case with a dash', 'abcd-1234', 'ABCD-1234'],
    ['a URL among other parameters, any case of the name', 'https://x.example/device?a=1&USER_CODE=wxyz-9876extra&b=2', 'WXYZ-9876'],
    ['a URL-encoded value', 'https://x.example/d?user_code=ab%20cd-12%2F34', 'ABCD-1234'],
    ['other characters dropped, cut to 9', ' a b:c d—1 2 3 4 5 6', 'ABCD12345'],
    ['a broken escape keeps the raw value', '?user_code=%E0%A4%A', 'E0A4A'],
  ])('%s', (_w, text, code) => expect(scannedCode(text)).toBe(code));

  it.each([
    ['abcd-123', false],
    ['abcd-1234', true],
    ['ABCD1234', true],
    ['----1234', false],
  ])('%s complete: %s', (text, ok) => expect(codeComplete(text)).toBe(ok));
});

describe('account size format', () => {
  it.each([
    [0, 'en', '0 B'],
    [0, 'ru', '0 Б'],
    [Number.NaN, 'en', '0 B'],
    [512, 'en', '512 B'],
    [1536, 'ru', '1,5 КБ'],
    [1024 ** 3, 'en', '1.0 GB'],
    [9.96 * 1024 ** 2, 'en', '10 MB'],
    [15.6 * 1024 ** 3, 'ru', '16 ГБ'],
    [1023.7 * 1024, 'en', '1.0 MB'],
    [3 * 1024 ** 5, 'en', '3072 TB'],
  ] as const)('%s bytes in %s: %s', (bytes, locale, text) => expect(formatAccountSize(bytes, locale)).toBe(text));

  it.each([
    [0, 100, 1],
    [50, 100, 50],
    [500, 100, 100],
    [10, null, 3],
  ])('bar: %s of %s → %s %', (used, limit, share) => expect(trafficShare(used, limit)).toBe(share));
});

describe('device kind by user agent', () => {
  it.each([
    ['Mozilla/5.0 (Linux; Android 14)', 'phone', 'Android'],
    ['Mozilla/5.0 (iPad; CPU OS 17)', 'phone', 'iOS'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X)', 'pc', 'macOS'],
    ['Mozilla/5.0 (Windows NT 10.0)', 'pc', 'Windows'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'pc', 'Linux'],
    ['curl/8', 'pc', 'Device'],
  ])('%s', (ua, icon, name) => expect(deviceKind(ua)).toEqual({ icon, name }));
});
