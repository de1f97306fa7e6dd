// The interface shell against the real program: the rail, the status line, toasts, the start
// view, sizes and tokens, motion, and that the page reaches nothing but its own origin.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, closeBrowser, commandOf, fulfillCall, openPage, reloadPastWelcome, screenshot, startBrelvane } from './harness.mjs';

after(closeBrowser);

describe('a fresh data folder', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed'] });
  });
  after(() => app?.stop());

  test('the rail lists six pages in order and marks the current one', async () => {
    const { page, context } = await openPage(app);
    const items = page.getByRole('navigation', { name: 'Main' }).getByRole('button');
    assert.deepEqual(await items.allTextContents(), ['Home', 'Activity', 'Apps', 'Where data goes', 'Devices', 'Settings'].map((t) => ` ${t}`));
    assert.equal(await page.locator('[aria-current="page"]').textContent(), ' Home');
    for (const label of ['Activity', 'Devices', 'Settings']) {
      await page.getByRole('button', { name: label }).click();
      assert.equal(await page.locator('[aria-current="page"]').textContent(), ` ${label}`);
      await page.getByRole('heading', { level: 1, name: label }).waitFor();
    }
    await context.close();
  });

  test('the status line reads "Not protected", and "Starting" while protection is busy', async () => {
    const { page, context } = await openPage(app, { clock: Date.now() });
    const line = page.locator('.status-line');
    await assert.doesNotReject(line.getByText('Not protected').waitFor());
    assert.equal(await line.locator('.dot.on').count(), 0);

    // The next status replies say a change is running.
    await page.route('**/call', async (route) => {
      const body = JSON.parse(route.request().postData());
      if (body.command !== 'status') return route.continue();
      const response = await route.fetch();
      const reply = JSON.parse((await response.json()).reply);
      reply.protection.busy = true;
      return fulfillCall(route, page, { reply: JSON.stringify(reply) });
    });
    await page.clock.runFor(3000);
    await line.getByText('Starting').waitFor();
    // A poll may be inside the handler as the page closes; its reply is then gone, and so is the
    // handler's use for it.
    await page.unrouteAll({ behavior: 'ignoreErrors' });
    await context.close();
  });

  test('sizes, tokens in both schemes, and motion only without the reduced-motion wish', async () => {
    const { page, context } = await openPage(app, { reducedMotion: 'no-preference' });
    await page.locator('.status-line').getByText('Not protected').waitFor();
    const measure = () =>
      page.evaluate(() => {
        const style = (selector) => getComputedStyle(document.querySelector(selector));
        const root = getComputedStyle(document.documentElement);
        return {
          rail: style('.rail').width,
          nav: style('.nav-item').height,
          body: [style('body').fontSize, style('body').lineHeight],
          title: [style('.page-title').fontSize, style('.page-title').lineHeight],
          bg: root.getPropertyValue('--bg').trim(),
          accent: root.getPropertyValue('--accent').trim(),
          ink: root.getPropertyValue('--ink').trim(),
          pageAnimation: style('.page').animationName,
        };
      });
    const light = await measure();
    assert.deepEqual(light, {
      rail: '216px',
      nav: '36px',
      body: ['15px', '22px'],
      title: ['32px', '40px'],
      bg: '#fafafa',
      accent: '#15803d',
      ink: '#171717',
      pageAnimation: 'rise-8',
    });
    await page.getByRole('button', { name: 'Devices' }).click();
    const button = await page.getByRole('button', { name: 'Add a device' }).evaluate((b) => getComputedStyle(b).height);
    assert.equal(button, '36px');

    await page.emulateMedia({ colorScheme: 'dark', reducedMotion: 'reduce' });
    const dark = await measure();
    assert.deepEqual([dark.bg, dark.accent, dark.ink, dark.pageAnimation], ['#141415', '#4cc38a', '#ededed', 'none']);
    await context.close();
  });

  test('the page reaches no origin but its own', async () => {
    const { page, context, requests, consoleErrors } = await openPage(app);
    await page.locator('.status-line').getByText('Not protected').waitFor();
    for (const label of ['Activity', 'Apps', 'Where data goes', 'Devices', 'Settings', 'Home']) {
      await page.getByRole('button', { name: label }).click();
    }
    await page.waitForLoadState('networkidle');
    const foreign = requests.filter((url) => !url.startsWith(app.origin));
    assert.deepEqual(foreign, []);
    assert.ok(requests.some((url) => url.endsWith('.woff2')), 'the typeface loads from the page itself');
    assert.deepEqual(consoleErrors, []);
    await context.close();
  });

  test('readable at 820×560 and 1120×760 in both schemes', async () => {
    for (const [width, height] of [
      [820, 560],
      [1120, 760],
    ]) {
      for (const colorScheme of ['light', 'dark']) {
        const { page, context } = await openPage(app, { viewport: { width, height }, colorScheme });
        await page.locator('.status-line').getByText('Not protected').waitFor();
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert.equal(overflow, 0, `no sideways scrolling at ${width}×${height}`);
        await screenshot(page, `shell-${width}x${height}-${colorScheme}`);
        await context.close();
      }
    }
  });
});

describe('start view and the first start', () => {
  test('a start view of "devices" opens Devices without the welcome sheet', async () => {
    const app = await startBrelvane({ env: { BRELVANE_START_VIEW: 'devices' } });
    try {
      const { page, context } = await openPage(app);
      await page.getByRole('heading', { level: 1, name: 'Devices' }).waitFor();
      assert.equal(await page.locator('[aria-current="page"]').textContent(), ' Devices');
      // Devices opened by the start view ends the start decision without a welcome sheet.
      assert.equal(await page.getByRole('dialog').count(), 0);
      await context.close();
    } finally {
      await app.stop();
    }
  });

  // Closing the sheet sends set_flag and does not wait for it; once the program has answered it,
  // the flag is on disk: a quit right then, and a start after it, shows no welcome.
  test('a first start shows the welcome sheet once; closing it remembers', async () => {
    const app = await startBrelvane();
    try {
      const { page, context } = await openPage(app);
      const sheet = page.getByRole('dialog');
      await sheet.waitFor();
      const stored = page.waitForResponse((response) => commandOf(response.request()) === 'set_flag');
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
      assert.deepEqual(await (await stored).json(), { reply: 'null' }, 'set_flag stored the flag');
      assert.equal(await call(page, 'flag', { name: 'welcomed' }), true);
      await context.close();

      await app.halt();
      await app.relaunch();
      const again = await openPage(app);
      await reloadPastWelcome(again.page);
      await again.page.locator('.status-line').getByText('Not protected').waitFor();
      await again.page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
      assert.equal(await again.page.getByRole('dialog').count(), 0, 'no welcome after a quit');
      await again.context.close();
    } finally {
      await app.stop();
    }
  });
});
