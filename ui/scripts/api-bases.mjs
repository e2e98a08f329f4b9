// The service's API bases of a page build: PELBUX_API_BASES, a comma-separated list of origins
// (primary first, then the mirror, then further bases), else the production hosts. A product
// build takes https origins only; a test build (PELBUX_TEST_BUILD=1) also takes http origins on
// loopback, where the test's mock of the service listens.

const LOOPBACK = /^(localhost|127(\.\d{1,3}){3}|\[::1\])$/;

function checkBase(text, testBuild) {
  let url;
  try {
    url = new URL(text);
  } catch {
    throw new Error(`PELBUX_API_BASES: "${text}" is not an origin`);
  }
  const bare = text.endsWith('/') ? text.slice(0, -1) : text;
  if (url.origin === 'null' || url.origin !== bare || url.username || url.password) {
    throw new Error(`PELBUX_API_BASES: "${text}" is not an origin (scheme, host and port only)`);
  }
  if (url.protocol === 'https:') return url.origin;
  if (url.protocol === 'http:' && testBuild) {
    if (LOOPBACK.test(url.hostname)) return url.origin;
    throw new Error(`PELBUX_API_BASES: "${text}" is http on a host that is not loopback`);
  }
  throw new Error(`PELBUX_API_BASES: "${text}" is not an https origin${testBuild ? '' : ' (only a test build takes http on loopback)'}`);
}

// Returns the bases in order without duplicates; throws, naming the base, on one that the build
// may not use.
export function apiBases({ list, testBuild, apiHost, mirrorHost }) {
  const raw = (list ?? '').split(',').map((s) => s.trim()).filter((s) => s !== '');
  const given = raw.length > 0 ? raw : [`https://${apiHost}`, `https://${mirrorHost}`];
  const out = [];
  for (const b of given) {
    const origin = checkBase(b, testBuild);
    if (!out.includes(origin)) out.push(origin);
  }
  return out;
}

export const isTestBuild = (v) => v === '1' || v === 'ON' || v === 'on' || v === 'true' || v === 'TRUE';
