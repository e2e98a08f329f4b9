// The session token at rest: the secret store, the move of an older clear token, and a secret
// store that fails or does not answer.
import assert from 'node:assert/strict';
import { after, before, beforeEach, test } from 'node:test';

import { openPage, startWorld, until } from '../harness.js';

let world;
before(async () => {
  world = await startWorld();
  // The page reads the profile with the token it holds; the service knows these tokens.
  world.mock.setState({ tokens: ['test-token', 'legacy-token', 'late-token'] });
});
after(() => world.stop());
// The log only: the tokens stay known. Entries of an earlier test's page must not pass for
// this test's.
beforeEach(() => world.mock.clearLog());

const signedIn = (p) => p.page.getByTestId('nav-connect').waitFor();

test('a clear token of an older installation moves to the secret store and leaves local storage', async () => {
  const p = await openPage(world, { local: { pelbux_token: 'legacy-token' } });
  await signedIn(p);
  assert.deepEqual((await p.fake.callsOf('secret_set_token')).map((c) => c.args), [{ token: 'legacy-token' }]);
  assert.equal(await p.fake.secret(), 'legacy-token');
  const local = await p.storage();
  assert.equal('pelbux_token' in local, false);
  assert.ok(!JSON.stringify(local).includes('legacy-token'));
  assert.ok(!JSON.stringify(await p.sessionStorage()).includes('legacy-token'));
  await p.close();
});

test('a failing secret store keeps a moved token in memory only, and the start is not blocked', async () => {
  const failing = {
    secret_get_token: { error: 'Secret Service unavailable' },
    secret_set_token: { error: 'Secret Service unavailable' },
  };
  const p = await openPage(world, { backend: { answers: failing }, local: { pelbux_token: 'legacy-token' } });
  await signedIn(p);
  assert.equal('pelbux_token' in (await p.storage()), false);
  assert.ok(!JSON.stringify(await p.storage()).includes('legacy-token'));
  assert.ok(!JSON.stringify(await p.sessionStorage()).includes('legacy-token'));
  // Without a legacy token the same failing store starts signed out.
  await p.page.reload();
  await p.page.getByTestId('signin-screen').waitFor();
  await p.close();
});

test('a secret store that does not answer does not hold the start; its late answer signs in', async () => {
  const p = await openPage(world, { backend: { secret: 'late-token', hold: ['secret_get_token'] } });
  await p.page.getByTestId('signin-screen').waitFor();
  assert.equal(await p.fake.pending('secret_get_token'), 1);
  await p.fake.release('secret_get_token');
  await signedIn(p);
  assert.equal(await p.page.getByTestId('signin-screen').count(), 0);
  await p.close();
});

test('the token is sent as a Bearer header to the service', async () => {
  const p = await openPage(world, {
    backend: { secret: 'test-token' },
    local: { pelbux_user: JSON.stringify({ id: 'u1' }) },
  });
  await signedIn(p);
  const check = await until(() => world.mock.log({ path: '/api/update/check' }).at(-1), 'update check');
  assert.equal(check.authorization, 'Bearer test-token');
  await p.close();
});
