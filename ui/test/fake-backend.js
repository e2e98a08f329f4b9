// A stand-in for the desktop shell's bridge, injected before any page script (playwright's
// addInitScript). It defines window.__PELBUX__ the way the shell's start-up script does and
// answers the page's commands from a table. Tests steer it through window.__fakeBackend.
//
// Optional configuration, set by an earlier init script as window.__PELBUX_FAKE_CONFIG__:
//   answers:        { cmd: {value: V} | {error: TEXT, kind?: KIND} }   replaces a command's default answer
//                   (without one, get_vpn_state reports running after a connect_vpn that succeeded)
//   secret:         the token the secret store holds at start (text or null)
//   unimplemented:  [cmd]  answered with "<cmd> unimplemented"
//   unknown:        [cmd]  answered with "unknown command <cmd>"
//   hold:           [cmd]  answers held back until __fakeBackend.release(cmd)
//   traffic:        [{rx, tx} | null]  successive tunnel_traffic answers (the last one repeats)
//   diagnostics:    the get_diagnostics snapshot (default null)
//   probe:          { host: {tcp_ms, tls_ms} | {error: TEXT} }
//   logs:           [line]  the get_vpn_logs answer
//   phone:          the phone-proxy record the backend holds at start (fields as set_phone_proxy);
//                   answered as the backend answers it: `passwordSet` in place of the password
(() => {
  'use strict';
  if (window.__PELBUX__) return;
  const config = window.__PELBUX_FAKE_CONFIG__ || {};
  const PLATFORM_UPDATE_TEXT =
    'Автообновление на этой системе не работает. Скачайте новую версию с сайта pelbux.example.';
  const clone = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));

  let secret = config.secret === undefined ? null : config.secret;
  let trafficStep = 0;
  let ksMode = 'off';
  // Whether the last connect_vpn succeeded and no disconnect_vpn followed: the default state
  // answer reports a running tunnel then, as the real backend does after a connect.
  let tunnelUp = false;
  // The running session's phone mode: the record's at the connect, as the backend fixes it then.
  let sessionPhone = null;
  let phone = Object.assign({ enabled: false, host: '', port: 1080, username: '', password: '' }, config.phone || {});
  const phoneAnswer = () => ({ enabled: phone.enabled, host: phone.host, port: phone.port, username: phone.username, passwordSet: phone.password !== '' });
  const FAILED = Symbol('failed');
  // A failure with a kind is rejected as the shell's bridge rejects it: an Error whose message is
  // the text and whose `kind` names the failure's class; without a kind, the bare text.
  const fail = (text, kind) => ({ [FAILED]: kind === undefined ? String(text) : Object.assign(new Error(String(text)), { kind: String(kind) }) });

  // Default answers, as the backend gives them on this platform.
  const defaults = {
    get_vpn_state: () => ({
      running: tunnelUp, starting: false, sessionSince: null, health: null,
      alwaysOn: false, lastError: null, desired: tunnelUp, phoneMode: tunnelUp ? sessionPhone : null,
    }),
    connect_vpn: () => fail('Не удалось подключиться'),
    disconnect_vpn: () => null,
    get_arch: () => 'x86_64',
    ks_get_mode: () => ({ mode: ksMode, rulesPresent: false, firewallActive: null }),
    ks_set_mode: (a) => ((ksMode = a.mode), null),
    ks_tunnel_up: () => null,
    ks_tunnel_down: () => null,
    get_phone_proxy: () => phoneAnswer(),
    // A password left out (or null) keeps the stored one for the stored login, as the backend does.
    set_phone_proxy: (a) => {
      const username = String(a.username ?? '');
      const password = typeof a.password === 'string' ? a.password : username.trim() === phone.username.trim() ? phone.password : '';
      phone = { enabled: !!a.enabled, host: String(a.host ?? ''), port: Number(a.port ?? 0), username, password };
      return phoneAnswer();
    },
    test_phone_proxy: () => fail('Телефон не отвечает'),
    detect_phone_gateway: () => null,
    probe_server: (a) => {
      const p = (config.probe || {})[a.host];
      if (!p) return fail('connection refused');
      return p.error !== undefined ? fail(p.error) : p;
    },
    tunnel_traffic: () => {
      const seq = config.traffic || [null];
      const v = seq[Math.min(trafficStep, seq.length - 1)];
      trafficStep += 1;
      return v === undefined ? null : v;
    },
    get_diagnostics: () => (config.diagnostics === undefined ? null : config.diagnostics),
    set_manual_rung: () => null,
    get_vpn_logs: () => config.logs || [],
    clear_vpn_logs: () => null,
    export_vpn_logs: () => '/tmp/pelbux-logs.txt',
    get_autostart_status: () => false,
    toggle_autostart: () => null,
    set_tray_status: () => null,
    install_update: () => fail(PLATFORM_UPDATE_TEXT),
    cancel_update: () => false,
    secret_get_token: () => secret,
    secret_set_token: (a) => ((secret = String(a.token)), null),
    secret_clear_token: () => ((secret = null), null),
    'plugin:app|version': () => fail('plugin:app|version not allowed on window "main"'),
    'plugin:window|minimize': () => null,
    'plugin:window|close': () => null,
    'plugin:window|start_dragging': () => null,
    'plugin:shell|open': () => null,
  };

  const answers = Object.assign({}, config.answers || {});
  const unimplemented = new Set(config.unimplemented || []);
  const unknown = new Set(config.unknown || []);
  const held = new Set(config.hold || []);
  const waiting = new Map(); // cmd -> [run]
  const calls = [];
  const listeners = new Map(); // id -> {event, handler}
  let nextId = 1;

  function answer(cmd, args) {
    if (unimplemented.has(cmd)) return fail(`${cmd} unimplemented`);
    if (unknown.has(cmd)) return fail(`unknown command ${cmd}`);
    if (Object.prototype.hasOwnProperty.call(answers, cmd)) {
      const a = answers[cmd];
      return a && Object.prototype.hasOwnProperty.call(a, 'error') ? fail(a.error, a.kind) : clone(a && a.value);
    }
    const d = defaults[cmd];
    if (!d) return fail(`command ${cmd} not found`);
    return d(args);
  }

  function settle(cmd, args) {
    const r = answer(cmd, args);
    const failed = !!(r && typeof r === 'object' && FAILED in r);
    if (cmd === 'connect_vpn') {
      tunnelUp = !failed;
      sessionPhone = !failed && phone.enabled && String(phone.host).trim() !== '' && phone.port > 0;
    }
    if (cmd === 'disconnect_vpn' && !failed) tunnelUp = false;
    if (failed) return Promise.reject(r[FAILED]);
    return Promise.resolve(clone(r));
  }

  function invoke(cmd, args) {
    cmd = String(cmd);
    const a = args === undefined ? {} : clone(args);
    calls.push({ cmd, args: a, at: Date.now() });
    if (held.has(cmd)) {
      return new Promise((resolve, reject) => {
        const list = waiting.get(cmd) || [];
        list.push(() => settle(cmd, a).then(resolve, reject));
        waiting.set(cmd, list);
      });
    }
    return settle(cmd, a);
  }

  async function listen(event, handler) {
    const id = nextId++;
    calls.push({ cmd: 'plugin:event|listen', args: { event: String(event) }, at: Date.now() });
    listeners.set(id, { event: String(event), handler });
    return id;
  }

  async function unlisten(event, id) {
    calls.push({ cmd: 'plugin:event|unlisten', args: { event: String(event), eventId: id }, at: Date.now() });
    listeners.delete(id);
  }

  let renderedCount = 0;
  function rendered() {
    renderedCount += 1;
  }

  Object.defineProperty(window, '__PELBUX__', {
    value: Object.freeze({ invoke, listen, unlisten, rendered }),
  });

  Object.defineProperty(window, '__fakeBackend', {
    value: Object.freeze({
      calls: () => clone(calls),
      callsOf: (cmd) => clone(calls.filter((c) => c.cmd === cmd)),
      clearCalls: () => void calls.splice(0),
      // Sets a command's answer: {value: V} or {error: TEXT}; null restores the default.
      answer: (cmd, spec) => {
        if (spec === null) delete answers[cmd];
        else answers[cmd] = spec;
      },
      unimplemented: (cmd) => unimplemented.add(cmd),
      unknownCommand: (cmd) => unknown.add(cmd),
      hold: (cmd) => held.add(cmd),
      // Answers every held call of a command (in call order) and stops holding it.
      release: (cmd) => {
        held.delete(cmd);
        const list = waiting.get(cmd) || [];
        waiting.delete(cmd);
        for (const run of list) run();
        return list.length;
      },
      pending: (cmd) => (waiting.get(cmd) || []).length,
      emit: (event, payload) => {
        let n = 0;
        for (const [id, l] of Array.from(listeners)) {
          if (l.event !== event) continue;
          n += 1;
          try {
            l.handler({ event, payload: clone(payload), id });
          } catch (e) {
            console.error(e);
          }
        }
        return n;
      },
      listening: (event) => Array.from(listeners.values()).filter((l) => l.event === event).length,
      secret: () => secret,
      rendered: () => renderedCount,
    }),
  });
})();
