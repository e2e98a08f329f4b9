// Every screen in the product's 420 × 680 window, in both languages: nothing reaches past the
// window's edges or scrolls sideways, a text cut with an ellipsis has its full text in a
// tooltip, an input's placeholder fits its field, and every character a screen shows (its
// text, tooltips, labels, placeholders and generated content) is one that DejaVu Sans, Debian's
// default font, draws; so no icon can come back as a font glyph a stock desktop lacks. Then the
// details a person sees at once: the server header on one line with its counted icons, pinned
// and unpinned pins that differ, rule values on one line, and a status block that keeps its
// place while the speed figures grow.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { dejavuCoverage } from '../font-coverage.js';
import { openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

const WINDOW = { width: 420, height: 680 };
const covers = dejavuCoverage();

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

const RUNNING = { value: { running: true, starting: false, sessionSince: null, health: null, alwaysOn: false, lastError: null, desired: true } };

// Long names, counts in the thousands, a server without a flag code, two pins.
function servers() {
  const [base] = world.mock.state().servers;
  const s = (id, name, host, extra = {}) => ({ ...base, id, name, host, reality_server_name: `${id}.sni.test`, ...extra });
  return [
    s('nl1', 'nl-1', '127.0.0.11', {
      display_name_en: 'Netherlands, Amsterdam — reserve node with a long name',
      display_name_ru: 'Нидерланды, Амстердам — резервный узел с длинным названием',
      active_users: 1234,
      active_devices: 15321,
    }),
    s('de1', 'de-1', '127.0.0.12', { active_users: 999, active_devices: 9999 }),
    s('us1', 'us-1', '127.0.0.13', { active_users: 12, active_devices: 40 }),
    s('fi1', 'fi-1', '127.0.0.14'),
    s('jp1', 'jp-1', '127.0.0.15'),
    s('zz1', 'Zeta server without any flag code at all', '127.0.0.16', { active_users: 0, active_devices: 0 }),
  ];
}
const PROBES = {
  '127.0.0.11': { tcp_ms: 40, tls_ms: 60 },
  '127.0.0.12': { tcp_ms: 180, tls_ms: 200 },
  '127.0.0.13': { tcp_ms: 1234, tls_ms: 1300 },
  '127.0.0.14': { error: 'timeout' },
};
const RULES = {
  enabled: true,
  mode: 'full',
  ignorePreset: false,
  rev: 1,
  rules: [
    { id: 'r1', kind: 'ip', value: '10.20.0.0/16', target: 'proxy', enabled: true },
    { id: 'r2', kind: 'domain', value: 'yandex.ru', target: 'direct', enabled: true },
    { id: 'r3', kind: 'domain', value: 'a-very-long-subdomain.of-a-rather-long-domain-name.example.com', target: 'proxy-noloc', enabled: false },
  ],
};
const SNAPSHOT = {
  public: 'Interfered',
  at_ms: 1_000_000,
  session_ms: 200_000,
  traffic_alive: true,
  switches_in_session: 2,
  rungs: [
    { rung: 0, verdict: { Ok: { ms: 87 } }, current: true, quarantined: false, direct: false, exit: { en: 'Amsterdam', ru: 'Амстердам' }, via: { en: 'Riga', ru: 'Рига' } },
    { rung: 1, verdict: 'HandshakeOnly', current: false, quarantined: false, direct: false },
    { rung: 2, verdict: 'Realcert', current: false, quarantined: true, direct: true, exit: { en: 'Berlin', ru: 'Берлин' } },
  ],
  history: [
    { at_ms: 805_000, public: 'Clean', strategy: 'Hold', explanation: { code: 'ChannelClean', facts: [] } },
    { at_ms: 865_000, public: 'Interfered', strategy: 'Switch', explanation: { code: 'EntryFreezeNoTarget', facts: [['From', 0], ['Dials', 12], ['Stalls', 9]] } },
  ],
};
const LOGS = [
  '[2025-01-02 03:04:05Z] [desktop] connect requested: nl-1',
  '[2025-01-02 03:04:06Z] [desktop] error: failed to start the core',
  `[2025-01-02 03:04:07Z] XRAY: ${'x'.repeat(300)}`,
];

function start(lang, extra = {}) {
  return {
    viewport: WINDOW,
    ...SIGNED_IN,
    ...extra,
    backend: { ...SIGNED_IN.backend, probe: PROBES, diagnostics: SNAPSHOT, logs: LOGS, ...(extra.backend || {}) },
    local: {
      ...SIGNED_IN.local,
      pelbux_lang: lang,
      'pelbux:pinnedServerIds': JSON.stringify(['us1', 'de1']),
      ...(extra.local || {}),
    },
  };
}

// Runs in the page: what the screen shows and where it does not fit.
function inspectScreen() {
  const width = document.documentElement.clientWidth;
  const name = (el) => {
    const id = el.getAttribute('data-testid');
    const cls = typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
    return `${el.tagName.toLowerCase()}${id ? `[${id}]` : ''}${cls} "${(el.textContent || '').trim().slice(0, 40)}"`;
  };
  const texts = [document.body.innerText];
  const overflow = [];
  const canvas = document.createElement('canvas').getContext('2d');
  for (const el of document.body.querySelectorAll('*')) {
    if (el.getClientRects().length === 0) continue;
    const cs = getComputedStyle(el);
    if (cs.visibility === 'hidden') continue;
    for (const a of ['title', 'aria-label', 'placeholder']) {
      const v = el.getAttribute(a);
      if (v) texts.push(v);
    }
    if (el instanceof HTMLInputElement && el.type !== 'password' && el.value) texts.push(el.value);
    for (const pseudo of ['::before', '::after']) {
      const c = getComputedStyle(el, pseudo).content;
      if (/^["']/.test(c)) texts.push(c.slice(1, -1));
    }
    if (el instanceof SVGElement && !(el instanceof SVGSVGElement)) continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && (r.right > width + 0.5 || r.left < -0.5)) {
      overflow.push(`${name(el)} spans ${Math.round(r.left)}..${Math.round(r.right)} of ${width}`);
    }
    const scrolls = cs.overflowX === 'auto' || cs.overflowX === 'scroll';
    const clips = cs.overflowX === 'hidden' || cs.overflowX === 'clip';
    if (scrolls && el.scrollWidth > el.clientWidth + 1) overflow.push(`${name(el)} scrolls sideways (${el.scrollWidth} > ${el.clientWidth})`);
    if (clips && el.scrollWidth > el.clientWidth + 1) {
      if (cs.textOverflow !== 'ellipsis') overflow.push(`${name(el)} cuts its content (${el.scrollWidth} > ${el.clientWidth})`);
      else if (el.getAttribute('title') !== el.textContent.trim()) overflow.push(`${name(el)} is cut without its full text in a tooltip`);
    }
    if (el instanceof HTMLInputElement && el.placeholder && !el.value) {
      const ps = getComputedStyle(el, '::placeholder');
      canvas.font = `${ps.fontStyle} ${ps.fontWeight} ${ps.fontSize} ${ps.fontFamily}`;
      const room = el.clientWidth - parseFloat(cs.paddingLeft) - parseFloat(cs.paddingRight);
      const need = canvas.measureText(el.placeholder).width;
      if (need > room + 1) overflow.push(`${name(el)} cuts its placeholder (${Math.round(need)} > ${Math.round(room)})`);
    }
  }
  const doc = document.scrollingElement;
  if (doc.scrollWidth > doc.clientWidth) overflow.push(`the document scrolls sideways (${doc.scrollWidth} > ${doc.clientWidth})`);
  return { text: texts.join('\n'), overflow };
}

// The characters of a text that DejaVu Sans does not draw, each with where it stands.
export function uncovered(text) {
  const out = new Map();
  for (const ch of text) {
    const cp = ch.codePointAt(0);
    if (cp < 0x20 || /\s/.test(ch) || covers(cp) || out.has(ch)) continue;
    const at = text.indexOf(ch);
    out.set(ch, `U+${cp.toString(16).toUpperCase().padStart(4, '0')} in "${text.slice(Math.max(0, at - 20), at + 20).replace(/\s+/g, ' ')}"`);
  }
  return [...out.values()];
}

// Inspects the screen once its layout has settled (fonts loaded, two frames drawn).
async function look(p, screen, problems) {
  await p.page.evaluate(
    () => document.fonts.ready.then(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))),
  );
  const r = await p.page.evaluate(inspectScreen);
  for (const o of r.overflow) problems.push(`${screen}: ${o}`);
  for (const c of uncovered(r.text)) problems.push(`${screen}: no DejaVu Sans glyph for ${c}`);
}

const click = (p, testid) => p.page.getByTestId(testid).first().click();

for (const lang of ['ru', 'en']) {
  test(`every screen fits the 420-px window and draws with DejaVu Sans (${lang})`, async () => {
    world.mock.setState({ servers: servers(), tunnelRules: RULES });
    const problems = [];

    const out = await openPage(world, { viewport: WINDOW, local: { pelbux_lang: lang } });
    await out.page.getByTestId('signin-code').waitFor();
    await look(out, 'sign-in', problems);
    world.mock.setState({ profiles: { 'test-token': { username: 'a-rather-long-account-name-of-someone@pelbux.example' } } });
    await out.fake.emit('deep-link-auth', 'pelbux://auth?token=test-token');
    await out.page.getByTestId('link-signin').waitFor();
    await look(out, 'sign-in link', problems);
    await out.close();

    const p = await openPage(world, start(lang));
    await until(async () => (await p.page.getByTestId('server-tile').count()) === 6, 'six server tiles');
    await until(async () => (await p.page.getByTestId('server-latency').allTextContents()).includes('40 ms'), 'latency figures');
    await look(p, 'servers (list)', problems);
    await click(p, 'view-toggle');
    await p.page.locator('.server-list.grid').waitFor();
    await look(p, 'servers (grid)', problems);
    await click(p, 'nav-stats');
    await p.page.getByTestId('stats-traffic').waitFor();
    await look(p, 'traffic', problems);
    await click(p, 'nav-logs');
    await p.page.getByTestId('diag-why').waitFor();
    await look(p, 'diagnostics', problems);
    await click(p, 'diag-tab-logs');
    await until(async () => (await p.page.getByTestId('log-line').count()) === LOGS.length, 'log lines');
    await look(p, 'logs', problems);
    await click(p, 'nav-settings');
    await p.page.getByTestId('entry-tunnel').waitFor();
    await look(p, 'settings', problems);
    await click(p, 'entry-tunnel');
    await until(async () => (await p.page.getByTestId('rule-item').count()) === RULES.rules.length, 'the rules');
    await look(p, 'tunnelling rules', problems);
    await click(p, 'rules-back');
    await click(p, 'entry-phone');
    await p.page.getByTestId('phone-status-title').waitFor();
    await click(p, 'phone-manual-toggle');
    await click(p, 'phone-auth-toggle');
    await look(p, 'phone', problems);
    await click(p, 'phone-back');
    await click(p, 'nav-account');
    await p.page.getByTestId('account-traffic').waitFor();
    await look(p, 'account', problems);
    await click(p, 'btn-scan');
    await p.page.getByTestId('scanner-dialog').waitFor();
    await look(p, 'device scanner', problems);
    await p.close();

    const on = await openPage(world, start(lang, {
      backend: { answers: { get_vpn_state: RUNNING }, traffic: [{ rx: 0, tx: 0 }, { rx: 12_500_000, tx: 1_250_000 }] },
    }));
    await on.page.getByTestId('status-speed').waitFor();
    await on.fake.emit('vpn-transport', { verdict: 'switched', leg: 'main', rung: 1, rungCount: 3, viaRelay: true, transport: 'xhttp' });
    await on.page.getByTestId('status-transport').waitFor();
    await look(on, 'connected', problems);
    await on.fake.emit('engine-link', { up: false });
    await on.page.getByTestId('engine-notice').waitFor();
    await look(on, 'service stopped', problems);
    await on.close();

    const phone = await openPage(world, start(lang, {
      backend: {
        answers: {
          get_vpn_state: RUNNING,
          get_phone_proxy: { value: { enabled: true, host: '192.168.43.1', port: 1080, username: '', password: '' } },
        },
      },
    }));
    await phone.page.getByTestId('phone-card').waitFor();
    await until(async () => !(await phone.page.getByTestId('phone-card-check').isDisabled()), 'the phone measured');
    await look(phone, 'phone mode', problems);
    await phone.close();

    assert.deepEqual(problems, []);
  });
}

test('the server header: one line, counts with their icons, three styled controls; tiles with icons; pins that differ', async () => {
  world.mock.setState({ servers: servers() });
  const p = await openPage(world, start('ru'));
  await until(async () => (await p.page.getByTestId('server-tile').count()) === 6, 'six server tiles');
  for (const view of ['list', 'grid']) {
    const header = await p.page.locator('.servers-header').evaluate((h) => {
      const kids = [...h.children].filter((k) => k.getClientRects().length > 0);
      const tops = kids.map((k) => k.getBoundingClientRect());
      const mid = (r) => r.top + r.height / 2;
      return { spread: Math.max(...tops.map(mid)) - Math.min(...tops.map(mid)), height: h.getBoundingClientRect().height };
    });
    assert.ok(header.spread < 2 && header.height < 40, `${view}: the header is one line (${JSON.stringify(header)})`);
    if (view === 'list') await click(p, 'view-toggle');
  }
  for (const [hook, number, tip] of [['servers-users', '2.3k', 'Пользователей сейчас'], ['servers-devices', '25k', 'Подключений сейчас']]) {
    const el = p.page.getByTestId(hook);
    assert.equal(await textOf(p.page, hook), number);
    assert.equal(await el.getAttribute('title'), tip);
    assert.equal(await el.locator('svg').count(), 1, `${hook} holds its icon`);
  }
  const nl = p.page.locator('[data-testid="server-tile"][data-server-id="nl1"]');
  assert.deepEqual(
    await nl.locator('.load-count').evaluateAll((els) => els.map((e) => [e.dataset.kind, e.textContent, e.title, e.querySelector('svg') !== null])),
    [['users', '1.2k', 'Пользователей на узле сейчас', true], ['devices', '15k', 'Подключений к узлу сейчас', true]],
  );
  // Each control is a button of the page's own look: a background or border, not bare text.
  const controls = await p.page.locator('.servers-header button').evaluateAll((els) =>
    els.map((b) => {
      const cs = getComputedStyle(b);
      return { id: b.dataset.testid, framed: cs.backgroundColor !== 'rgba(0, 0, 0, 0)' || cs.borderTopWidth !== '0px', label: b.getAttribute('aria-label') ?? b.title, svg: b.querySelector('svg') !== null };
    }),
  );
  assert.deepEqual(controls, [
    { id: 'view-toggle', framed: true, label: 'Списком', svg: true },
    { id: 'autorefresh-toggle', framed: true, label: 'Автообновление', svg: false },
    { id: 'refresh-now', framed: true, label: 'Обновить', svg: true },
  ]);
  // The automatic refresh shows its state by its pressed mark and its colours, not by its words alone.
  const auto = p.page.getByTestId('autorefresh-toggle');
  const autoLook = () => auto.evaluate((b) => ({
    pressed: b.getAttribute('aria-pressed'),
    colour: getComputedStyle(b).backgroundColor,
    dot: getComputedStyle(b.querySelector('.toggle-dot')).backgroundColor,
  }));
  const off = await autoLook();
  await auto.click();
  const onLook = await autoLook();
  assert.equal(off.pressed, 'false');
  assert.equal(onLook.pressed, 'true');
  assert.notEqual(onLook.colour, off.colour);
  assert.notEqual(onLook.dot, off.dot);
  // A pinned tile draws a filled pin in the accent colour; an unpinned one an outline.
  const pin = (id) =>
    p.page.locator(`[data-testid="server-tile"][data-server-id="${id}"] [data-testid="server-pin"]`).evaluate((e) => ({
      fill: e.querySelector('svg').getAttribute('fill'),
      colour: getComputedStyle(e).color,
      label: e.getAttribute('aria-label'),
      number: e.textContent,
    }));
  const pinned = await pin('us1');
  const unpinned = await pin('nl1');
  assert.deepEqual({ ...pinned, colour: undefined }, { fill: 'currentColor', colour: undefined, label: 'Открепить', number: '1' });
  assert.deepEqual({ ...unpinned, colour: undefined }, { fill: 'none', colour: undefined, label: 'Закрепить', number: '' });
  assert.notEqual(pinned.colour, unpinned.colour);
  await p.close();
});

test('tunnelling rules: each value on one line, short ones in full, long ones with their tooltip', async () => {
  world.mock.setState({ tunnelRules: RULES });
  const p = await openPage(world, start('ru'));
  await click(p, 'nav-settings');
  await click(p, 'entry-tunnel');
  await until(async () => (await p.page.getByTestId('rule-item').count()) === RULES.rules.length, 'the rules');
  const values = await p.page.getByTestId('rule-value').evaluateAll((els) =>
    els.map((e) => {
      const range = document.createRange();
      range.selectNodeContents(e);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
      return { text: e.textContent, lines, whole: e.scrollWidth <= e.clientWidth, title: e.title };
    }),
  );
  assert.deepEqual(values, RULES.rules.map((r) => ({ text: r.value, lines: 1, whole: r.id !== 'r3', title: r.value })));
  await p.close();
});

test('the connected status block keeps its place while the speed figures grow', async () => {
  const p = await openPage(world, start('ru', {
    backend: {
      answers: { get_vpn_state: RUNNING },
      // Quiet, then about 400 Mbit/s down and 160 Mbit/s up, again and again.
      traffic: [{ rx: 0, tx: 0 }, { rx: 0, tx: 0 }, ...Array.from({ length: 40 }, (_, i) => ({ rx: (i + 1) * 50e6, tx: (i + 1) * 20e6 }))],
    },
  }));
  const boxes = () =>
    p.page.evaluate(() =>
      Object.fromEntries(['orb', 'status-text', 'status-timer', 'connect-button'].map((id) => {
        const r = document.querySelector(`[data-testid="${id}"]`).getBoundingClientRect();
        return [id, [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]];
      })),
    );
  await until(async () => /^↓ 0 Кбит\/с ↑ 0 Кбит\/с$/.test(await textOf(p.page, 'status-speed')), 'the quiet speed line');
  const quiet = await boxes();
  await until(async () => /Мбит\/с.*Мбит\/с/.test(await textOf(p.page, 'status-speed')), 'the busy speed line');
  assert.deepEqual(await boxes(), quiet);
  await p.close();
});
