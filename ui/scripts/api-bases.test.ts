import { describe, expect, it } from 'vitest';

// @ts-expect-error a plain module shared with the build
import { apiBases } from './api-bases.mjs';

const hosts = { apiHost: 'api.pelbux.example', mirrorHost: 'api2.pelbux.example' };

describe('API bases of a build', () => {
  it.each([
    // list, test build → bases
    [undefined, false, ['https://api.pelbux.example', 'https://api2.pelbux.example']],
    ['  ', false, ['https://api.pelbux.example', 'https://api2.pelbux.example']],
    ['https://a.example, https://b.example:8443/ ,https://a.example', false, ['https://a.example', 'https://b.example:8443']],
    ['http://127.0.0.1:4100,http://localhost:4101,http://[::1]:4102,https://c.example', true, ['http://127.0.0.1:4100', 'http://localhost:4101', 'http://[::1]:4102', 'https://c.example']],
  ])('%j (test build %s)', (list, testBuild, bases) => {
    expect(apiBases({ list, testBuild, ...hosts })).toEqual(bases);
  });

  it.each([
    ['http://127.0.0.1:4100', false],
    ['https://a.example,http://b.example', false],
    ['http://10.0.0.1:80', true],
    ['http://127.example', true],
    ['https://a.example/api', false],
    ['https://user@a.example', false],
    ['ftp://a.example', true],
    ['not a url', true],
  ])('refuses %s (test build %s), naming the base', (list, testBuild) => {
    const bad = list.split(',').at(-1) ?? '';
    expect(() => apiBases({ list, testBuild, ...hosts })).toThrow(bad);
  });
});
