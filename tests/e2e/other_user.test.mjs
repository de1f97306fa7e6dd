// Another user of the same computer takes the interface's port while the program is stopped and
// a page is left open on it. The page must hand that server nothing that lets it call the real
// program (no secret, no code it could send again), must say it cannot reach Brelvane, and once the
// program has its port back the same open page gets in again by itself.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, request } from 'node:http';
import { randomBytes } from 'node:crypto';
import { call, closeBrowser, openPage, startBrelvane } from './harness.mjs';

after(closeBrowser);

const nonce = () => randomBytes(32).toString('base64url');

// User B's server: records every request and answers like the program would, without the secret.
function startSquatter(port) {
  const seen = [];
  const server = createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      seen.push({ method: req.method, path: req.url, headers: req.headers, body });
      if (req.method === 'POST' && req.url === '/.brelvane/hello') {
        res.writeHead(200, { 'Content-Type': 'application/json' });
        res.end(JSON.stringify({ session: nonce(), proof: nonce() }));
      } else if (req.method === 'POST') {
        res.writeHead(200, { 'Content-Type': 'application/json', 'X-Brelvane-Mac': nonce() });
        res.end(JSON.stringify({ reply: '{"listening":true}' }));
      } else {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        res.end('<!doctype html><title>B</title>');
      }
    });
  });
  return new Promise((resolve, reject) => {
    server.on('error', reject);
    server.listen(port, '127.0.0.1', () => resolve({ seen, close: () => new Promise((done) => server.close(done)) }));
  });
}

// Sends one captured request to the real program as B would: its fields as captured, with the
// program's own Host and Origin. Resolves with {status, body}.
function replay(port, captured) {
  const headers = { ...captured.headers, host: `127.0.0.1:${port}`, origin: `http://127.0.0.1:${port}` };
  delete headers['content-length'];
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path: captured.path, method: captured.method, headers }, (res) => {
      let body = '';
      res.on('data', (chunk) => (body += chunk));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('error', reject);
    req.end(captured.body);
  });
}

describe('another user takes the interface’s port', () => {
  let app;
  after(() => app?.stop());

  test('the open page gives the squatter nothing, and gets in again once the port is back', async () => {
    // Without BRELVANE_UI_PORT the program keeps the port of its last run, as it does for a user.
    app = await startBrelvane({ seed: ['--welcomed'], env: { BRELVANE_UI_PORT: '' } });
    const secret = new URL(app.url).hash.slice(1);
    const oldPort = Number(new URL(app.url).port);
    const { page, context } = await openPage(app, { reducedMotion: 'no-preference' });
    assert.equal(await page.evaluate(() => window.isSecureContext && !!crypto.subtle), true);
    assert.ok((await call(page, 'status')).port > 0);
    await page.evaluate(() => {
      window.samePage = true;
    });

    // What the page keeps for a reload, which B's own page would read once B serves this origin.
    const kept = await page.evaluate(() => JSON.stringify({ ...window.sessionStorage }));
    assert.ok(!kept.includes(secret), 'the secret is not stored');
    assert.equal(await page.evaluate(() => window.location.hash), '', 'nor left in the address');

    await app.halt();
    const squatter = await startSquatter(oldPort);
    const line = page.locator('.status-line');
    await line.getByText('Not connected', { exact: true }).waitFor({ timeout: 15000 });
    await page.getByRole('heading', { level: 1 }).getByText('This page can’t reach Brelvane', { exact: true }).waitFor();
    const fromSquatter = await call(page, 'status').catch((failure) => failure.message);
    assert.equal(fromSquatter, 'This page isn’t allowed to reach Brelvane', 'B’s answers are not taken');

    // The program starts again while B holds its port: it serves elsewhere and says so.
    const from = app.log.length;
    await app.relaunch();
    const newPort = Number(new URL(app.url).port);
    assert.notEqual(newPort, oldPort);
    assert.ok(app.log.slice(from).some((l) => l.includes(`http://127.0.0.1:${oldPort}/ is taken by another program`)), app.log.join('\n'));
    await new Promise((resolve) => setTimeout(resolve, 4000)); // a few more of the page's polls reach B

    const captured = squatter.seen.filter((r) => r.method === 'POST');
    const firstHello = captured.findIndex((r) => r.path === '/.brelvane/hello');
    assert.ok(firstHello >= 0 && captured.length - firstHello >= 2, JSON.stringify(captured));
    // Calls already under way when the port changed hands carry the first run's session; once B
    // has failed to prove itself, the page sends it nothing but challenges.
    const stored = JSON.parse(JSON.parse(kept)['brelvane.session']);
    for (const r of captured.slice(0, firstHello)) assert.equal(r.headers['x-brelvane-session'], stored.id);
    assert.ok(captured.slice(firstHello).every((r) => r.path === '/.brelvane/hello'), JSON.stringify(captured));
    for (const r of squatter.seen) {
      assert.ok(!JSON.stringify(r).includes(secret), `the secret crossed: ${JSON.stringify(r)}`);
    }
    // Everything B saw, sent to the real program, reaches nothing; nor does the kept session.
    const resume = { method: 'POST', path: '/.brelvane/hello', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ nonce: nonce(), resume: stored.id }) };
    for (const r of [...captured, resume]) {
      const answer = await replay(newPort, r);
      if (r.path === '/.brelvane/hello' && !JSON.parse(r.body).resume) {
        // Anyone may open a session, but without the secret it is of no use: nothing else is sent.
        assert.equal(answer.status, 200);
      } else {
        assert.equal(answer.status, 403, `${r.path} ${r.body}`);
      }
    }

    // B goes; the program runs again on its old port, and the open page gets in by itself.
    await squatter.close();
    await app.halt();
    await app.relaunch();
    assert.equal(Number(new URL(app.url).port), oldPort, 'back at the address pages know');
    await line.getByText('Not connected', { exact: true }).waitFor({ state: 'detached', timeout: 15000 });
    assert.ok((await call(page, 'status')).port > 0);
    assert.equal(await page.evaluate(() => window.samePage), true, 'no reload was needed');

    // A reload keeps working for this run, and gets the secret back for the next one.
    await page.reload();
    assert.ok((await call(page, 'status')).port > 0);
    await app.halt();
    await app.relaunch();
    assert.ok((await call(page, 'status')).port > 0, 'a reloaded page gets in after a restart too');
    await context.close();
  });
});
