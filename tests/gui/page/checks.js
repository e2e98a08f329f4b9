// The window-side checks of the shell: each result goes back to the probe with invoke("report").
const shell = window.__PELBUX__;
const report = (name, ok, detail = '') => shell.invoke('report', { name, ok: !!ok, detail: String(detail) });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function failureOf(cmd, args) {
  try {
    const v = await shell.invoke(cmd, args);
    return { resolved: v };
  } catch (e) {
    return { rejected: e };
  }
}

// On a screen with less room than the window needs: the page keeps its designed layout of
// 420 × 680 CSS pixels (the window and the zoom went down together), and a bar fixed to its
// bottom, as the bottom navigation is, is in view.
async function fitChecks() {
  const bar = document.createElement('nav');
  bar.style.cssText = 'position: fixed; left: 0; right: 0; bottom: 0; height: 56px; background: rgb(230, 0, 18);';
  document.body.appendChild(bar);
  await sleep(100);
  const layout = { w: window.innerWidth, h: window.innerHeight, dpr: window.devicePixelRatio };
  await report('page-layout-as-designed', Math.abs(layout.w - 420) <= 2 && Math.abs(layout.h - 680) <= 2, JSON.stringify(layout));
  const r = bar.getBoundingClientRect();
  const hit = document.elementFromPoint(layout.w / 2, layout.h - 4);
  await report('bottom-bar-visible', r.top >= 0 && r.bottom <= layout.h + 0.5 && hit === bar, JSON.stringify({ top: r.top, bottom: r.bottom, hit: hit && hit.tagName }));
  const scale = (await failureOf('plugin:window|scale_factor', {})).resolved;
  await shell.invoke('check_x_fit', { scale });
  await shell.invoke('done', {});
  await shell.invoke('plugin:window|close', {});
}

async function checks() {
  const config = await shell.invoke('config');

  // Served from the asset table with this load's nonce in place of the placeholder.
  const style = document.querySelector('style');
  const nonce = style.nonce || style.getAttribute('nonce') || '';
  await report('page-boots', location.protocol === 'pelbux-app:' && getComputedStyle(document.body).backgroundColor === 'rgb(8, 8, 8)',
    location.href + ' nonce=' + nonce.length);
  if (config.fitScreen) return fitChecks();

  // Policy: the inline script did not run; styles set through CSSOM apply; a style element
  // added at run time (no nonce) does not.
  const probe = document.getElementById('probe');
  probe.style.setProperty('border-top-width', '7px');
  probe.style.borderTopStyle = 'solid';
  const added = document.createElement('style');
  added.textContent = '#probe { color: rgb(200, 0, 0) !important; }';
  document.head.appendChild(added);
  await sleep(50);
  const cs = getComputedStyle(probe);
  await report('inline-script-blocked', window.inlineScriptRan === undefined, String(window.inlineScriptRan));
  await report('cssom-applies', cs.borderTopWidth === '7px', cs.borderTopWidth);
  await report('runtime-style-element-blocked', cs.color === 'rgb(10, 20, 30)', cs.color);

  // Modules loaded on demand (the page's screens are chunks of their own) come from the asset
  // table under the same policy; a file that is not there fails the import instead of hanging.
  const lazy = await import('/lazy-chunk.js').then((m) => m.loaded, (e) => 'failed: ' + e);
  const missing = await Promise.race([
    import('/not-in-the-table.js').then(() => 'loaded', () => 'rejected'),
    sleep(5000).then(() => 'hung'),
  ]);
  await report('dynamic-import', lazy === 'lazy-chunk' && missing === 'rejected', JSON.stringify({ lazy, missing }));

  // Round trips.
  const sync = await failureOf('echo', { text: 'привет', n: 3, list: [1, { a: null }] });
  await report('invoke-sync', JSON.stringify(sync.resolved) === JSON.stringify({ list: [1, { a: null }], n: 3, text: 'привет' }), JSON.stringify(sync));
  const asyncAns = await failureOf('slow_echo', { value: 42 });
  await report('invoke-async', asyncAns.resolved && asyncAns.resolved.value === 42 && asyncAns.resolved.thread === 'pool', JSON.stringify(asyncAns));
  const failing = await failureOf('fail_with', { text: 'Ошибка: нет связи' });
  await report('invoke-failure-text', failing.rejected === 'Ошибка: нет связи', JSON.stringify(failing));
  // A failure with a kind: an Error with the same text as its message and the kind beside it.
  const kinded = await failureOf('fail_with', { text: '{"error": "не та же"} Нет логов', kind: 'NoLogs' });
  await report('invoke-failure-kind', kinded.rejected instanceof Error && kinded.rejected.message === '{"error": "не та же"} Нет логов' &&
    kinded.rejected.kind === 'NoLogs', JSON.stringify({ message: kinded.rejected && kinded.rejected.message, kind: kinded.rejected && kinded.rejected.kind }));
  const unknown = await failureOf('no_such_thing', {});
  await report('unknown-command', typeof unknown.rejected === 'string' && unknown.rejected.includes('not found'), JSON.stringify(unknown));
  const version = await failureOf('plugin:app|version', {});
  await report('app-version-refused', typeof version.rejected === 'string' && version.rejected.includes('not allowed'), JSON.stringify(version));
  const tray = await failureOf('plugin:tray|set_icon', { rid: 1, icon: null });
  await report('tray-unimplemented', typeof tray.rejected === 'string' && tray.rejected.endsWith('unimplemented'), JSON.stringify(tray));
  const link = await failureOf('plugin:deep-link|get_current', {});
  await report('deep-link-null', 'resolved' in link && link.resolved === null, JSON.stringify(link));

  // Window queries as the page sees them.
  const size = (await failureOf('plugin:window|inner_size', {})).resolved;
  const deco = (await failureOf('plugin:window|is_decorated', {})).resolved;
  const resizable = (await failureOf('plugin:window|is_resizable', {})).resolved;
  const title = (await failureOf('plugin:window|title', {})).resolved;
  const scale = (await failureOf('plugin:window|scale_factor', {})).resolved;
  await report('window-queries', size && size.width === 420 * scale && size.height === 680 * scale && deco === false && resizable === false && title === 'PELBUX',
    JSON.stringify({ size, deco, resizable, title, scale }));
  const other = await failureOf('plugin:window|show', { label: 'other' });
  await report('window-unknown-label', typeof other.rejected === 'string' && other.rejected.includes('not found'), JSON.stringify(other));

  // Three backend events sent from a worker thread arrive in order; after unlisten, none.
  const got = [];
  const id = await shell.listen('probe-tick', (e) => got.push(e.payload.n));
  await shell.invoke('emit_three', {});
  for (let i = 0; i < 100 && got.length < 3; i++) await sleep(20);
  await report('events-in-order', JSON.stringify(got) === '[1,2,3]', JSON.stringify(got));
  await shell.unlisten('probe-tick', id);
  await shell.invoke('emit_three', {});
  await sleep(200);
  await report('unlisten-stops-events', got.length === 3, JSON.stringify(got));
  const echoed = [];
  await shell.listen('page-echo', (e) => echoed.push(e.payload));
  await shell.invoke('plugin:event|emit', { event: 'page-echo', payload: { a: 1 } });
  for (let i = 0; i < 50 && echoed.length < 1; i++) await sleep(20);
  await report('page-emit-roundtrip', JSON.stringify(echoed) === '[{"a":1}]', JSON.stringify(echoed));

  // A second start's command line reaches the second-instance hook on the main thread.
  const starts = [];
  await shell.listen('second-start', (e) => starts.push(e.payload));
  await shell.invoke('second_instance', { argv: ['pelbux', 'pelbux://auth?token=a%20b'] });
  for (let i = 0; i < 50 && starts.length < 1; i++) await sleep(20);
  await report('second-instance', JSON.stringify(starts) === JSON.stringify([{ argv: ['pelbux', 'pelbux://auth?token=a%20b'], cwd: '/tmp' }]), JSON.stringify(starts));

  // Links: web links go to the opener, nothing else does; the view never navigates away.
  const bad = await failureOf('plugin:shell|open', { path: 'file:///etc/passwd' });
  const good = await failureOf('plugin:shell|open', { path: 'https://pelbux.example/help' });
  window.open('https://pelbux.example/from-window-open', '_blank');
  window.open('file:///etc/hostname', '_blank');
  const before = location.href;
  location.href = 'https://example.invalid/elsewhere';
  await sleep(400);
  const a = document.createElement('a');
  a.href = 'file:///etc/hostname';
  document.body.appendChild(a);
  a.click();
  await sleep(300);
  await report('navigation-refused', location.href === before && document.getElementById('probe') !== null, location.href);
  const opened = (await failureOf('opened', {})).resolved;
  await report('links-to-opener', typeof bad.rejected === 'string' && 'resolved' in good &&
    JSON.stringify(opened) === JSON.stringify(['https://pelbux.example/help', 'https://pelbux.example/from-window-open']),
    JSON.stringify({ bad, good, opened }));

  // Local storage survives a restart of the program (the probe runs twice on one data dir).
  const stored = localStorage.getItem('pelbux:probe');
  await report('local-storage', config.expectStored ? stored === 'kept' : stored === null, String(stored));
  localStorage.setItem('pelbux:probe', 'kept');

  // The external view of the window (the X server's) is checked by the probe itself.
  await shell.invoke('check_x_window', {});
  await shell.invoke('done', {});
  // Close through the same road as the window manager's close button.
  await shell.invoke('plugin:window|close', {});
}

checks().catch((e) => report('page-error', false, String(e && e.stack || e)));
