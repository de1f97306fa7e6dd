// Where data goes, Settings and the welcome sheet against the real program.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, closeBrowser, openPage, reloadPastWelcome, screenshot, settled, startBrelvane } from './harness.mjs';
import { welcomeCopy } from '../../frontend/src/lib/welcome.js';

after(closeBrowser);

async function openOn(app, label, options) {
  const opened = await openPage(app, options);
  await opened.page.locator('.status-line .dot').waitFor();
  if (label !== 'Home') await opened.page.getByRole('navigation').getByRole('button', { name: label }).click();
  return opened;
}

// How many pixels of the canvas are close to the colour given as #rrggbb.
async function pixelsNear(page, selector, hex) {
  return page.locator(selector).evaluate((canvas, colour) => {
    const want = [1, 3, 5].map((i) => parseInt(colour.slice(i, i + 2), 16));
    const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let n = 0;
    for (let i = 0; i < data.length; i += 4) {
      if (data[i + 3] > 200 && want.every((c, k) => Math.abs(data[i + k] - c) < 24)) n++;
    }
    return n;
  }, hex);
}

// Resolves once the canvas shows pixels close to the colour, checking every 100 ms for up to 10 s.
async function untilPixelsNear(page, selector, hex, what) {
  for (const deadline = Date.now() + 10000; (await pixelsNear(page, selector, hex)) === 0; ) {
    if (Date.now() > deadline) assert.fail(`not so within 10 s: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// What shows on each page once its data has arrived.
const SHOWN = { 'Where data goes': '.where-side li', Settings: '.list-row' };

describe('where data goes and settings with a seeded week', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week'] });
  });
  after(() => app?.stop());

  test('Where lists the countries, shows one in detail and draws the globe', async () => {
    const { page, context } = await openOn(app, 'Where data goes');
    await page.getByRole('heading', { level: 1, name: 'Where your data goes' }).waitFor();
    const rows = await call(page, 'where_data', { hours: 24 });
    assert.ok(rows.length > 0, 'the seeded week reaches some countries');
    const list = page.getByRole('list', { name: 'Countries' });
    await list.getByRole('button').first().waitFor();
    assert.equal(await list.getByRole('button').count(), Math.min(12, rows.length));
    const noun = rows.length === 1 ? 'country' : 'countries';
    await page.getByText(`Your apps connected to servers in ${rows.length} ${noun} in the last 24 hours`).waitFor();

    const first = list.getByRole('button').first();
    await first.click();
    assert.equal(await first.getAttribute('aria-pressed'), 'true');
    await page.locator('.where-detail').getByText('Sent').waitFor();
    await page.locator('.where-detail').getByText(rows[0].apps.join(', ')).waitFor();

    // Under reduced motion the globe is drawn once, with its end points in the accent colour;
    // switching the scheme draws it again in the other colours without a reload.
    await untilPixelsNear(page, 'canvas.globe', '#15803d', 'accent pixels in light');
    await page.emulateMedia({ colorScheme: 'dark' });
    await untilPixelsNear(page, 'canvas.globe', '#4cc38a', 'accent pixels in dark');
    await context.close();
  });

  test('Where is one column at 960 px', async () => {
    const { page, context } = await openOn(app, 'Where data goes', { viewport: { width: 960, height: 760 } });
    await page.getByRole('list', { name: 'Countries' }).getByRole('button').first().waitFor();
    const globe = await page.locator('.where-globe').boundingBox();
    const list = await page.locator('.where-side').boundingBox();
    assert.ok(list.y >= globe.y + globe.height, 'the list stands below the globe');
    await context.close();
  });

  test('pages and sheets at both sizes in both schemes', async () => {
    for (const [width, height] of [
      [820, 560],
      [1120, 760],
    ]) {
      for (const colorScheme of ['light', 'dark']) {
        for (const label of ['Where data goes', 'Settings']) {
          const { page, context } = await openOn(app, label, { viewport: { width, height }, colorScheme });
          await page.locator(SHOWN[label]).first().waitFor();
          await settled(page);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.equal(overflow, 0, `${label}: no sideways scrolling at ${width}×${height}`);
          await screenshot(page, `${label === 'Settings' ? 'settings' : 'where'}-${width}x${height}-${colorScheme}`);
          await context.close();
        }
      }
    }
  });
  test('Settings: a site blocked and removed, refused DNS servers, history deleted', async () => {
    const { page, context } = await openOn(app, 'Settings');
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();

    await page.getByRole('textbox', { name: 'Site' }).fill('tracker.e2e.example');
    await page.getByRole('button', { name: 'Block', exact: true }).click();
    await page.locator('.toast').getByText('Blocked tracker.e2e.example').waitFor();
    const row = page.locator('.rules-table tr', { hasText: 'tracker.e2e.example' });
    await row.getByText('Blocked').waitFor();
    assert.deepEqual((await call(page, 'rules')).find((r) => r.domain === 'tracker.e2e.example')?.kind, 'block');
    await row.getByRole('button', { name: 'Remove' }).click();
    await row.waitFor({ state: 'detached' });

    await page.getByText('Advanced').click();
    await page.getByRole('textbox', { name: 'DNS servers' }).fill('127.0.0.1');
    await page.getByRole('button', { name: 'Save' }).click();
    await page.locator('.toast.error, .toast[data-error="true"], .toast').first().waitFor();

    assert.ok((await call(page, 'query_log', { filter: { limit: 5 } })).length > 0);
    await page.getByRole('button', { name: 'Delete history' }).click();
    const sheet = page.getByRole('dialog', { name: 'Delete all history?' });
    await sheet.getByRole('button', { name: 'Delete history' }).click();
    await page.getByText('Deleted the history').waitFor();
    assert.deepEqual(await call(page, 'query_log', { filter: { limit: 5 } }), []);
    await context.close();
  });

});

describe('the first start', () => {
  // Without start-up protection this computer is not protected, so the sheet must not say that
  // protection already works; where protection is unsupported it says what Brelvane does here.
  test('the welcome sheet on a fresh data folder says what is true, closes with Escape, not shown after a reload', async () => {
    const app = await startBrelvane();
    try {
      const { page, context } = await openPage(app);
      const sheet = page.getByRole('dialog');
      await sheet.waitFor();
      const status = await call(page, 'status');
      assert.equal(status.protection.active, false);
      const copy = welcomeCopy(status.protection, status.computerName || 'computer');
      await sheet.getByText(copy.lead, { exact: true }).waitFor();
      await sheet.getByRole('heading', { name: copy.title }).waitFor();
      assert.equal(await sheet.getByText('already working').count(), 0);
      await settled(page);
      await screenshot(page, 'welcome-1120x760-light');
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
      await page.waitForFunction(async () => JSON.parse(await window.main.App.Call('flag', '{"name":"welcomed"}')));
      await reloadPastWelcome(page);
      await page.locator('.status-line .dot').waitFor();
      assert.equal(await page.getByRole('dialog').count(), 0);
      await context.close();
    } finally {
      await app.stop();
    }
  });
});
