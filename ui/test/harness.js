// What every browser test needs: Debian's Chromium through playwright-core, the test build of
// the page behind the static server, the mock service on the build's two API ports, and a page
// with the fake backend injected. Any policy violation or page error fails the test.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { startMockService } from './mock-service/index.js';
import { startStaticServer } from './static-server.js';

const FAKE_BACKEND = fileURLToPath(new URL('./fake-backend.js', import.meta.url));
// Debian's headless shell of Chromium by preference: the same engine without the browser's own
// user interface, at about a third of the full browser's processor time per test, which is what
// the suite costs on a small machine. The full browser serves where only it is installed.
const HEADLESS_SHELL = '/usr/bin/chromium-headless-shell';
export const CHROMIUM =
  process.env.PELBUX_CHROMIUM || (existsSync(HEADLESS_SHELL) ? HEADLESS_SHELL : '/usr/bin/chromium');
const CHROMIUM_FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// The test build's API bases, written into the page by the runner (run-browser-tests.js).
export function testBases() {
  const list = (process.env.PELBUX_TEST_BASES || '').split(',').filter(Boolean);
  assert.equal(list.length, 2, 'PELBUX_TEST_BASES must name the primary and the mirror base');
  return list;
}

// One Chromium with a fresh profile, the static server and the mock service for a test file.
export async function startWorld() {
  const dist = process.env.PELBUX_TEST_DIST;
  assert.ok(dist, 'PELBUX_TEST_DIST must point at the test build of the page');
  const bases = testBases();
  const ports = bases.map((b) => Number(new URL(b).port));
  const mock = await startMockService({ ports });
  const site = await startStaticServer({ dir: dist, bases });
  // launch() starts Chromium on a fresh temporary profile (its own --user-data-dir), and
  // every page gets a context of its own, so no storage leaks from one test into the next.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_FLAGS });
  return {
    mock,
    site,
    bases,
    newContext: (options) => browser.newContext(options),
    async stop() {
      await browser.close().catch(() => undefined);
      await site.stop();
      await mock.stop();
    },
  };
}

// Opens the page: `backend` configures the fake backend, `local` and `session` seed storage
// before the first page script, `clock` installs playwright's clock (`'paused'`: paused from
// the first page script on; see openFrozen), `locale` sets the browser's language, `routes`
// ([url pattern, handler] pairs) intercept the page's own requests, `viewport` ({width, height})
// sizes the page (the product's window is 420 × 680), `init` (a script's text) runs before the
// page's own scripts, after the fake backend.
export async function openPage(world, { backend = {}, local = {}, session = {}, clock = false, locale = 'en-US', path = '/', routes = [], viewport, init } = {}) {
  const context = await world.newContext(viewport ? { locale, viewport } : { locale });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`page error: ${e.message}`));
  await page.addInitScript(
    ({ backend, local, session }) => {
      window.__PELBUX_FAKE_CONFIG__ = backend;
      window.__policyViolations = [];
      document.addEventListener('securitypolicyviolation', (e) =>
        window.__policyViolations.push(`${e.violatedDirective} ${e.blockedURI}`),
      );
      // Seed storage once per tab, before the page's own scripts, so reloads keep what the
      // page wrote.
      if (!sessionStorage.getItem('__seeded')) {
        for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v);
        for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v);
        sessionStorage.setItem('__seeded', '1');
      }
    },
    { backend, local, session },
  );
  await page.addInitScript({ path: FAKE_BACKEND });
  if (init) await page.addInitScript(init);
  if (clock === 'paused') {
    // Recorded before the navigation, so the page's document starts on a clock that is
    // already paused: no real time passes on it before the test moves it.
    const t = Date.now();
    await page.clock.install({ time: t });
    await page.clock.pauseAt(t + 1_000);
  } else if (clock) await page.clock.install();
  for (const [pattern, handler] of routes) await page.route(pattern, handler);
  await page.goto(world.site.url + path);
  const fake = {
    calls: () => page.evaluate(() => window.__fakeBackend.calls()),
    callsOf: (cmd) => page.evaluate((c) => window.__fakeBackend.callsOf(c), cmd),
    clearCalls: () => page.evaluate(() => window.__fakeBackend.clearCalls()),
    answer: (cmd, spec) => page.evaluate(([c, s]) => window.__fakeBackend.answer(c, s), [cmd, spec]),
    release: (cmd) => page.evaluate((c) => window.__fakeBackend.release(c), cmd),
    pending: (cmd) => page.evaluate((c) => window.__fakeBackend.pending(c), cmd),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__fakeBackend.emit(e, p), [event, payload]),
    secret: () => page.evaluate(() => window.__fakeBackend.secret()),
  };
  return {
    page,
    context,
    fake,
    storage: () => page.evaluate(() => ({ ...localStorage })),
    sessionStorage: () => page.evaluate(() => ({ ...sessionStorage })),
    // Ends the page; fails when the page broke its policy or threw.
    async close() {
      const violations = await page.evaluate(() => window.__policyViolations).catch(() => []);
      await page.close();
      await context.close();
      assert.deepEqual([...errors, ...violations], [], 'no page error and no policy violation');
    },
  };
}

// Opens the page on a clock that moves only when the test moves it, from the page's first
// script on. The page's start-up needs its display frames and short timers, so page time is
// stepped a frame at a time until `ready` holds; the network answers in real time between the
// steps, so a timer the page sets on an answer starts at most one step late. A clock paused
// only after the navigation would instead lose, under load, the real time the page already
// spent with its timers running.
export async function openFrozen(world, ready, options = {}) {
  const p = await openPage(world, { ...options, clock: 'paused' });
  await stepUntil(p.page, () => ready(p), 'the page to be ready');
  return p;
}

// Moves a paused page clock forward one display frame at a time until `fn` answers a truthy
// value.
export async function stepUntil(page, fn, what = 'condition', { stepMs = 16, timeoutMs = 60_000 } = {}) {
  return until(
    async () => {
      const v = await fn();
      if (!v) await page.clock.runFor(stepMs);
      return v;
    },
    what,
    { timeoutMs, stepMs: 20 },
  );
}

// Polls until `fn` answers a truthy value (the page works asynchronously). The bound only
// keeps a broken page from hanging the run; it measures nothing.
export async function until(fn, what = 'condition', { timeoutMs = 60_000, stepMs = 50 } = {}) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await fn();
    if (last) return last;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, stepMs));
  }
}

// The text of one test hook with white space collapsed.
export async function textOf(page, testid) {
  const t = await page.getByTestId(testid).textContent();
  return (t ?? '').replace(/\s+/g, ' ').trim();
}

// A signed-in start: a token in the secret store and a stored profile.
export const SIGNED_IN = {
  backend: { secret: 'test-token' },
  local: { pelbux_user: JSON.stringify({ id: 'u1', email: 'user@pelbux.example' }) },
};
