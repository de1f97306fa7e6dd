// The program stopped and started again under an open page, with normal motion: the page says
// plainly that Brelvane isn't running (nothing stale about protection), and once the program runs
// again it gets in by itself at the same address, without a reload. A run that does not know the
// page's token still refuses it, and the page says what to do.
import { after, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { closeBrowser, openPage, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

// Without BRELVANE_UI_PORT the program takes the port of its last run again, as it does for a user.
const REMEMBERED_PORT = { BRELVANE_UI_PORT: '' };

async function shots(page, name) {
  for (const [width, height] of [
    [1120, 760],
    [820, 560],
  ]) {
    for (const colorScheme of ['light', 'dark']) {
      await page.setViewportSize({ width, height });
      await page.emulateMedia({ colorScheme });
      await page.mouse.move(0, 0);
      await settled(page);
      await screenshot(page, `${name}-${width}x${height}-${colorScheme}`);
    }
  }
  await page.setViewportSize({ width: 1120, height: 760 });
  await page.emulateMedia({ colorScheme: 'light' });
}

describe('a restart under an open page', () => {
  let app;
  after(() => app?.stop());

  test('the page says Brelvane isn’t running, then gets in again at the same address', async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week'], fakeSystem: true, env: REMEMBERED_PORT });
    const address = app.url;
    const tokenFile = statSync(join(app.data, 'page-token'));
    assert.equal(tokenFile.mode & 0o777, 0o600, 'the kept token is for this user only');

    const { page, context } = await openPage(app, { reducedMotion: 'no-preference' });
    const line = page.locator('.status-line');
    const headline = page.getByRole('heading', { level: 1 });
    await line.getByText('Protected', { exact: true }).waitFor({ timeout: 20000 });
    await headline.getByText(/is protected$/).waitFor();
    await page.evaluate(() => {
      window.samePage = true;
    });

    await app.halt();
    const stoppedAt = Date.now();
    await line.getByText('Not running', { exact: true }).waitFor({ timeout: 8000 });
    assert.ok(Date.now() - stoppedAt < 8000);
    await headline.getByText('Brelvane isn’t running', { exact: true }).waitFor();
    assert.equal(await line.locator('.dot.on').count(), 0, 'no dot says it protects');
    assert.equal(await page.getByText(/is protected|^Protected$/).count(), 0, 'nothing stale about protection');
    // Buttons that need the program rest while it is gone.
    const alertButtons = page.getByRole('list', { name: 'Alerts' }).getByRole('button', { name: /^(Unblock|Dismiss|Install and restart)$/ });
    assert.ok((await alertButtons.count()) >= 3);
    for (const button of await alertButtons.all()) assert.equal(await button.isDisabled(), true, `${await button.textContent()} rests`);
    await shots(page, 'restart-stopped-home');

    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await page.locator('.gone-notice').getByText(/^Brelvane isn’t running/).waitFor();
    const turnButtons = page.getByRole('button', { name: /^Turn (on|off)$/ });
    assert.ok((await turnButtons.count()) >= 2, 'protection and encrypted lookups');
    for (const button of await turnButtons.all()) assert.equal(await button.isDisabled(), true, `Settings’ ${await button.textContent()} rests`);
    await shots(page, 'restart-stopped-settings');
    await page.getByRole('navigation').getByRole('button', { name: 'Home' }).click();

    await app.relaunch();
    assert.equal(app.url, address, 'the same address, token included');
    await line.getByText('Protected', { exact: true }).waitFor({ timeout: 20000 });
    await headline.getByText(/is protected$/).waitFor();
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { level: 2, name: 'What to block' }).waitFor();
    assert.equal(await page.locator('.gone-notice').count(), 0);
    await page.getByText(/^Could not load/).waitFor({ state: 'detached' });
    for (const button of await page.getByRole('button', { name: /^Turn (on|off)$/ }).all()) {
      assert.equal(await button.isDisabled(), false, `Settings’ ${await button.textContent()} works again`);
    }
    assert.equal(await page.evaluate(() => window.samePage), true, 'no reload was needed');
    await context.close();
  });

  test('a run with a new token refuses the open page, which says to open the new address', async () => {
    const { page, context } = await openPage(app, { reducedMotion: 'no-preference' });
    const line = page.locator('.status-line');
    await line.getByText('Protected', { exact: true }).waitFor({ timeout: 20000 });
    const address = app.url;

    await app.halt();
    rmSync(join(app.data, 'page-token'));
    await app.relaunch();
    assert.notEqual(app.url, address, 'a new token');
    assert.equal(new URL(app.url).port, new URL(address).port, 'on the same port');

    await line.getByText('Not connected', { exact: true }).waitFor({ timeout: 8000 });
    await page
      .getByRole('heading', { level: 1 })
      .getByText('This page can’t reach Brelvane', { exact: true })
      .waitFor();
    await page.getByText('Brelvane is running with a new address. Open the address it printed when it started').waitFor();
    const refusedButtons = page.getByRole('list', { name: 'Alerts' }).getByRole('button', { name: /^(Unblock|Dismiss)$/ });
    for (const button of await refusedButtons.all()) assert.equal(await button.isDisabled(), true, 'a refused page’s alerts rest');
    await shots(page, 'restart-refused-home');
    await context.close();

    const fresh = await openPage(app, { reducedMotion: 'no-preference' });
    await fresh.page.locator('.status-line').getByText('Protected', { exact: true }).waitFor({ timeout: 20000 });
    await fresh.context.close();
  });
});
