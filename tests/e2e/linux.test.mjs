// What a Linux user sees of the program itself: its block page listener on port 80 named as the
// program on Apps, and no macOS setting named where Linux has none.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, closeBrowser, openPage, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

describe('the program on Linux with its block page on port 80', () => {
  let app;
  before(async () => {
    // The browser tests run as root in a private network namespace, where port 80 is free.
    app = await startBrelvane({ seed: ['--welcomed'], env: { BRELVANE_PAGE_PORT: '80' } });
  });
  after(() => app?.stop());

  test('Apps says the program’s port 80 shows the blocked page', async () => {
    const { page, context } = await openPage(app);
    const status = await call(page, 'status');
    assert.equal(status.platform, 'linux');
    assert.equal(status.blockPage, true, 'the block page listens');
    // The connection monitor reads the socket table every 3 s.
    await page.waitForFunction(
      async () => JSON.parse(await window.main.App.Call('open_ports', '{}')).some((p) => p.port === 80),
      null,
      { timeout: 15000, polling: 500 },
    );
    const ours = (await call(page, 'open_ports')).find((p) => p.port === 80);
    assert.deepEqual(ours, { app: 'Brelvane', port: 80, isSystem: false });

    await page.getByRole('navigation').getByRole('button', { name: 'Apps' }).click();
    const open = page.locator('section', { has: page.getByRole('heading', { name: 'Open to your network' }) });
    const row = open.getByRole('row', { name: /Brelvane/ }).filter({ hasText: '80 TCP' });
    await row.getByText('Shows the blocked page', { exact: true }).waitFor({ timeout: 15000 });
    assert.equal(await open.getByText('Web, not encrypted').count(), 0);
    await settled(page);
    await screenshot(page, 'linux-apps-open-ports-1120x760-light');
    await context.close();
  });

  test('Devices names no macOS setting', async () => {
    for (const [width, height] of [
      [1120, 760],
      [820, 560],
    ]) {
      for (const colorScheme of ['light', 'dark']) {
        const { page, context } = await openPage(app, { viewport: { width, height }, colorScheme });
        await page.locator('.status-line .dot').waitFor();
        await page.getByRole('navigation').getByRole('button', { name: 'Devices' }).click();
        const notice = page.locator('.notice');
        await notice.getByText(/so there’s nothing to turn on/).waitFor();
        assert.doesNotMatch(await notice.textContent(), /System Settings|Privacy|Local Network/);
        await settled(page);
        await screenshot(page, `linux-devices-${width}x${height}-${colorScheme}`);
        await context.close();
      }
    }
  });
});
