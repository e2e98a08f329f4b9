// Sign-in: the device code with its QR code and poll, expiry and retry, the poll's ending
// answers, sign-in links, and a profile answered 401.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import jsQR from 'jsqr';

import { openFrozen as openOnPausedClock, openPage, SIGNED_IN, startWorld, textOf, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
});
after(() => world.stop());
beforeEach(() => world.mock.reset());

// The poll's timeline is tested on a clock that moves only when the test moves it; the page
// is ready once it shows its code (and with it has started its poll).
const openFrozen = (options = {}) =>
  openOnPausedClock(world, async (p) => (await p.page.getByTestId('signin-code').count()) > 0, options);

const signedIn = (p) => p.page.getByTestId('nav-connect').waitFor();
const polls = () => world.mock.log({ path: '/auth/device/token' });

// Decodes a screenshot of an element through the page's own canvas and jsQR.
async function decodeQr(page, testid) {
  const png = (await page.getByTestId(testid).screenshot()).toString('base64');
  const img = await page.evaluate(async (b64) => {
    const im = new Image();
    im.src = `data:image/png;base64,${b64}`;
    await im.decode();
    const c = document.createElement('canvas');
    c.width = im.naturalWidth;
    c.height = im.naturalHeight;
    const g = c.getContext('2d');
    g.drawImage(im, 0, 0);
    return { w: c.width, h: c.height, data: Array.from(g.getImageData(0, 0, c.width, c.height).data) };
  }, png);
  return jsQR(Uint8ClampedArray.from(img.data), img.w, img.h)?.data;
}

test('sign-in through an approved device code', async () => {
  const p = await openFrozen();
  await p.page.getByTestId('signin-code').waitFor();
  assert.equal((await textOf(p.page, 'signin-code')).replace(/\s/g, ''), 'ABCD-1001');
  assert.equal(await decodeQr(p.page, 'signin-qr'), 'https://pelbux.example/device?user_code=ABCD-1001');

  await p.page.clock.runFor(4_000);
  await until(() => polls().length === 1, 'first poll');
  assert.deepEqual(polls()[0].body, { device_code: 'dc-1' });
  await p.page.clock.runFor(3_900);
  assert.equal(polls().length, 1, 'no poll before 4 s');
  await p.page.clock.runFor(100);
  await until(() => polls().length === 2, 'second poll');

  world.mock.approveDeviceCode('dc-1', 'issued-token');
  await p.page.clock.runFor(4_000);
  await signedIn(p);
  await until(() => world.mock.log({ path: '/api/user/profile', authorization: 'Bearer issued-token' }).length, 'profile');
  await until(async () => JSON.parse((await p.storage()).pelbux_user ?? 'null')?.username === 'user1', 'stored user');
  assert.equal(await p.fake.secret(), 'issued-token');
  assert.ok(!JSON.stringify(await p.storage()).includes('"issued-token"'));
  assert.ok(!Object.values(await p.storage()).includes('issued-token'));
  const before = polls().length;
  await p.page.clock.runFor(12_000);
  assert.equal(polls().length, before, 'the poll stopped with the screen');
  await p.close();
});

test('the browser button opens the web site with the code', async () => {
  const p = await openFrozen();
  await p.page.getByTestId('signin-browser').click();
  await until(async () => (await p.fake.callsOf('plugin:shell|open')).length, 'open');
  const [call] = await p.fake.callsOf('plugin:shell|open');
  assert.equal(call.args.path, 'https://pelbux.example/?app_auth=1&user_code=ABCD-1001');
  await p.page.getByText('Opening the browser...').waitFor();
  await p.page.getByTestId('signin-browser').click({ force: true });
  assert.equal((await p.fake.callsOf('plugin:shell|open')).length, 1, 'clicks ignored while opening');
  await p.page.clock.runFor(2_000);
  await p.page.getByText('Opening the browser...').waitFor({ state: 'detached' });
  await p.close();
});

test('a code expires after expires_in; retry asks for a new one', async () => {
  world.mock.setState({ deviceCodeExpiresIn: 10 });
  const p = await openFrozen();
  await p.page.getByTestId('signin-code').waitFor();
  for (const n of [1, 2]) {
    await p.page.clock.runFor(4_000);
    await until(() => polls().length === n, `poll ${n}`);
  }
  await p.page.clock.runFor(4_000);
  await p.page.getByTestId('signin-screen').getByText('Code expired').waitFor();
  const n = polls().length;
  assert.equal(n, 2);
  await p.page.clock.runFor(8_000);
  assert.equal(polls().length, n, 'no poll after expiry');
  await p.page.getByTestId('signin-retry').click();
  await until(async () => (await textOf(p.page, 'signin-code').catch(() => '')) === 'ABCD-1002', 'new code');
  await p.close();
});

for (const [what, mark] of [
  ['a "gone" text', 'gone'],
  ['a bare 410', 'bare410'],
]) {
  test(`${what} ends the poll with the expiry text`, async () => {
    const p = await openFrozen();
    await p.page.getByTestId('signin-code').waitFor();
    world.mock.state().deviceCodes['dc-1'][mark] = true;
    await p.page.clock.runFor(4_000);
    await p.page.getByTestId('signin-screen').getByText('Code expired').waitFor();
    const n = polls().length;
    await p.page.clock.runFor(12_000);
    assert.equal(polls().length, n);
    await p.close();
  });
}

test('a failing code request shows its text and a retry', async () => {
  world.mock.setState({ deviceCodeFailure: { status: 503, body: { error: 'Service busy' } } });
  const p = await openPage(world);
  await p.page.getByTestId('signin-screen').getByText('Service busy').waitFor();
  world.mock.setState({ deviceCodeFailure: null });
  await p.page.getByTestId('signin-retry').click();
  await p.page.getByTestId('signin-code').waitFor();
  await p.close();
});

for (const [what, link, token] of [
  ['a URL', 'pelbux://auth?x=1&token=a%2Bb&y=2', 'a+b'],
  // Taken undecoded; a token of the bearer characters only, since "%" is not one of them.
  ['a raw text', 'pelbux auth token=a.b~c&y=2', 'a.b~c'],
]) {
  test(`a sign-in link as ${what} is offered with its account's name and signs in on the user's word`, async () => {
    world.mock.setState({ tokens: [token], profiles: { [token]: { username: 'linked-user' } } });
    const p = await openPage(world);
    await p.page.getByTestId('signin-code').waitFor();
    await p.fake.emit('deep-link://new-url', [link]);
    await p.page.getByTestId('link-signin').waitFor();
    assert.equal(
      await textOf(p.page, 'link-signin-account'),
      'The link signs in to the account "linked-user". Sign in only if this is your account and you opened the link.',
    );
    // Asked about with the link's own token, and nothing held or stored before the answer.
    assert.ok(world.mock.log({ path: '/api/user/profile', authorization: `Bearer ${token}` }).length >= 1);
    assert.equal(await p.fake.secret(), null);
    assert.equal(await p.page.getByTestId('nav-connect').count(), 0);
    await p.page.getByTestId('link-signin-confirm').click();
    await signedIn(p);
    assert.equal(await p.fake.secret(), token);
    await p.close();
  });
}

test('an empty link token is ignored; "deep-link-auth" carries one text', async () => {
  const p = await openPage(world);
  await p.page.getByTestId('signin-code').waitFor();
  await p.fake.emit('deep-link-auth', 'pelbux://auth?token=');
  await p.fake.emit('deep-link://new-url', ['pelbux://auth?other=1']);
  await new Promise((r) => setTimeout(r, 300));
  assert.equal((await p.fake.callsOf('secret_set_token')).length, 0);
  assert.equal(world.mock.log({ path: '/api/user/profile' }).length, 0);
  await p.fake.emit('deep-link-auth', 'pelbux://auth?token=test-token');
  await p.page.getByTestId('link-signin-confirm').click();
  await signedIn(p);
  await p.close();
});

test('a link from outside while signed out: a cancel takes nothing, a refused token is told, in Russian', async () => {
  world.mock.setState({ profiles: { 'test-token': { email: 'victim-not@pelbux.example' } } });
  const p = await openPage(world, { locale: 'ru-RU' });
  await p.page.getByTestId('signin-code').waitFor();
  await p.fake.emit('deep-link-auth', 'pelbux://auth?token=test-token');
  await p.page.getByTestId('link-signin').waitFor();
  assert.equal(
    await textOf(p.page, 'link-signin-account'),
    'По ссылке выполняется вход в аккаунт «victim-not@pelbux.example». Входите, только если это ваш аккаунт и ссылку открыли вы.',
  );
  await p.page.getByTestId('link-signin-cancel').click();
  await until(async () => (await p.page.getByTestId('link-signin').count()) === 0, 'the offer gone');
  // The sign-in screen goes on with its own code; nothing was held or stored.
  await p.page.getByTestId('signin-code').waitFor();
  assert.equal(await p.fake.secret(), null);
  assert.equal((await p.fake.callsOf('secret_set_token')).length, 0);

  // A token the service does not know: said so, and nothing is offered.
  await p.fake.emit('deep-link-auth', 'pelbux://auth?token=ATTACKER');
  await p.page.getByTestId('link-signin-error').waitFor();
  assert.equal(await textOf(p.page, 'link-signin-error'), 'Ссылка для входа недействительна или устарела');
  assert.equal(await p.page.getByTestId('link-signin-confirm').count(), 0);
  await p.page.getByTestId('link-signin-cancel').click();
  assert.equal(await p.fake.secret(), null);
  await p.close();
});

test("the window's own hand-over of an earlier sign-in (its token already in the secret store) signs in at once", async () => {
  const p = await openPage(world);
  await p.page.getByTestId('signin-code').waitFor();
  // As the window does: the token into the desktop's secret store, then the link to the page.
  await p.page.evaluate(() => window.__PELBUX__.invoke('secret_set_token', { token: 'test-token' }));
  await p.fake.emit('deep-link-auth', 'pelbux://auth?token=test-token');
  await signedIn(p);
  assert.equal(await p.page.getByTestId('link-signin').count(), 0);
  await p.close();
});

test('a link while signed in is ignored', async () => {
  const p = await openPage(world, SIGNED_IN);
  await signedIn(p);
  world.mock.clearLog();
  await p.fake.emit('deep-link-auth', 'pelbux://auth?token=other-token');
  await new Promise((r) => setTimeout(r, 300));
  assert.equal(await p.fake.secret(), 'test-token');
  assert.equal((await p.fake.callsOf('secret_set_token')).length, 0);
  assert.equal(world.mock.log({ authorization: 'Bearer other-token' }).length, 0);
  await p.close();
});

test('a 401 on the profile signs out', async () => {
  world.mock.addFault({ path: '/api/user/profile', kind: 'status', status: 401, body: { error: 'unauthorized' } });
  const p = await openPage(world, SIGNED_IN);
  await p.page.getByTestId('signin-code').waitFor();
  assert.equal(await p.fake.secret(), null);
  assert.equal('pelbux_user' in (await p.storage()), false);
  await p.close();
});
