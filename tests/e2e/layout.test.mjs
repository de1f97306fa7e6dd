// Layout under long texts and in a low window, against the real program on the fake system tools
// (protection active): check boxes stay in their rows at any scroll position, Activity and the
// site test's pick sheet fit 820×560 with a long device name and 30 names, the devices advice
// fits the DNS port in use, and a flood of alerts leaves Home's chart in view.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { call, closeBrowser, commandOf, openPage, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

const run = promisify(execFile);
const MOTIONS = ['no-preference', 'reduce'];
const SIZES = [
  [1120, 760],
  [820, 560],
];
const LONG_NAME = 'Sam’s phone in the living room upstairs, next to the windows';
assert.equal(LONG_NAME.length, 60);

async function openOn(app, label, options) {
  const opened = await openPage(app, options);
  await opened.page.locator('.status-line').getByText('Protected', { exact: true }).waitFor({ timeout: 20000 });
  if (label !== 'Home') {
    await opened.page.getByRole('navigation').getByRole('button', { name: label }).click();
    await opened.page.getByRole('heading', { level: 1 }).first().waitFor();
  }
  return opened;
}

// How far the page scrolls sideways (0 when everything fits).
const sideways = (page) =>
  page.evaluate(() => {
    const main = document.querySelector('.main');
    return Math.max(main.scrollWidth - main.clientWidth, document.documentElement.scrollWidth - innerWidth);
  });

// Every check box under root lies inside its own label, wherever the page is scrolled. The real
// box is invisible over the drawn one, so one placed elsewhere takes clicks meant for other rows.
async function assertBoxesInLabels(root, what) {
  const strays = await root.evaluate((element) =>
    [...element.querySelectorAll('label.check')].flatMap((label) => {
      const box = label.querySelector('input').getBoundingClientRect();
      const around = label.getBoundingClientRect();
      const inside =
        box.left >= around.left - 1 && box.right <= around.right + 1 && box.top >= around.top - 1 && box.bottom <= around.bottom + 1;
      return inside ? [] : [label.textContent.trim().slice(0, 40)];
    }),
  );
  assert.deepEqual(strays, [], `${what}: boxes outside their labels`);
}

// A mouse click at the middle of the element's text, wherever the pointer lands.
async function clickText(page, locator) {
  const box = await locator.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
}

describe('long texts and low windows with a seeded week', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week', '--alert-flood'], fakeSystem: true });
    const { page, context } = await openPage(app);
    await call(page, 'set_device_name', { key: '192.168.1.23', name: LONG_NAME });
    await context.close();
  });
  after(() => app?.stop());

  test('Settings’ check boxes stay in their rows at any scroll position; a click on a row’s text changes nothing', async () => {
    const { page, context } = await openOn(app, 'Settings', { viewport: { width: 820, height: 560 } });
    // A long list of lists: the user's own, in a category that is off, so none is downloaded.
    for (let i = 0; i < 14; i++) {
      await call(page, 'add_list', { name: `Marrowfield Porn ${i}`, url: `http://127.0.0.1:9/porn-${i}.txt`, category: 'adult' });
    }
    await page.reload();
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await page.getByText('Marrowfield Porn 13', { exact: true }).waitFor();
    const before = JSON.stringify(await call(page, 'lists'));
    const main = page.locator('.main');
    const height = await main.evaluate((el) => el.scrollHeight - el.clientHeight);
    assert.ok(height > 1000, 'the page scrolls');
    const sent = [];
    page.on('request', (request) => {
      const command = commandOf(request);
      if (command === 'set_list_enabled' || command === 'remove_list') sent.push(command);
    });
    for (const top of [0, 240, 600, Math.round(height / 2), height]) {
      await main.evaluate((el, y) => (el.scrollTop = y), top);
      await assertBoxesInLabels(page.locator('body'), `Settings scrolled to ${top}`);
      // Each list name in sight is clicked where no box is drawn.
      for (const name of await page.locator('.list-name').all()) {
        const box = await name.boundingBox();
        if (!box || box.y < 0 || box.y + box.height > 560) continue;
        await clickText(page, name);
      }
    }
    assert.deepEqual(sent, [], 'no list was switched or removed');
    assert.equal(JSON.stringify(await call(page, 'lists')), before, 'the lists are as they were');
    await screenshot(page, 'layout-settings-lists-820x560-light');
    for (const list of await call(page, 'lists')) {
      if (list.name.startsWith('Marrowfield Porn')) await call(page, 'remove_list', { id: list.id });
    }
    await context.close();
  });

  test('every page title keeps to one line at 820×560, and nothing scrolls sideways', async () => {
    for (const colorScheme of ['light', 'dark']) {
      const { page, context } = await openOn(app, 'Home', { viewport: { width: 820, height: 560 }, colorScheme });
      for (const label of ['Home', 'Activity', 'Apps', 'Where data goes', 'Devices', 'Settings']) {
        await page.getByRole('navigation').getByRole('button', { name: label }).click();
        const title = page.getByRole('heading', { level: 1 }).first();
        await title.waitFor();
        await settled(page);
        const lineHeight = await title.evaluate((h) => parseFloat(getComputedStyle(h).lineHeight));
        assert.ok((await title.boundingBox()).height < lineHeight * 1.5, `${label}: the title is on one line`);
        assert.equal(await sideways(page), 0, `${label}: no sideways scrolling`);
        await screenshot(page, `layout-${label.toLowerCase().replaceAll(' ', '-')}-820x560-${colorScheme}`);
      }
      await context.close();
    }
  });

  test('Activity fits 820×560 with a long device name: no sideways scrolling, its actions in sight', async () => {
    const { page, context } = await openOn(app, 'Activity', { viewport: { width: 820, height: 560 } });
    const views = [
      ['Most frequent', 'All'],
      ['Latest', 'All'],
      ['Latest', 'Blocked'],
    ];
    for (const [order, show] of views) {
      await page.getByRole('group', { name: 'Order' }).getByRole('button', { name: order, exact: true }).click();
      await page.getByRole('group', { name: 'Show' }).getByRole('button', { name: show, exact: true }).click();
      const rows = page.locator('tbody.rows > tr');
      await rows.first().waitFor();
      if (order === 'Latest') await page.getByRole('button', { name: 'Pause updates' }).click();
      if (order === 'Latest') await rows.filter({ hasText: LONG_NAME }).first().waitFor();
      await settled(page);
      const what = `${order}, ${show}`;
      assert.equal(await sideways(page), 0, `${what}: no sideways scrolling`);
      const right = await page.locator('.main').evaluate((el) => el.getBoundingClientRect().right);
      for (const heading of await page.locator('thead th').all()) {
        assert.ok((await heading.boundingBox()).x + 1 < right, `${what}: every column starts in sight`);
      }
      // A row's action, shown on hover, lies wholly in the window and hovering moves nothing.
      const row = rows.filter({ has: page.locator('td.act button') }).first();
      const at = (await row.boundingBox()).x;
      await row.hover();
      const action = row.locator('td.act button').first();
      const box = await action.boundingBox();
      assert.ok(box.x + box.width <= right, `${what}: the row’s action is in sight`);
      assert.equal((await row.boundingBox()).x, at, `${what}: hovering a row does not shift the page`);
      assert.equal(await sideways(page), 0, `${what}: no sideways scrolling on hover`);
      await screenshot(page, `layout-activity-${order === 'Latest' ? 'latest' : 'frequent'}-${show.toLowerCase()}-820x560-light`);
      if (order === 'Latest') await page.getByRole('button', { name: 'Resume updates' }).click();
    }
    const select = await page.getByRole('combobox', { name: 'Device' }).boundingBox();
    assert.ok(select.width <= 260, 'the device select does not grow with the longest name');
    await context.close();
  });

  test('the devices advice says what works on a DNS port other than 53', async () => {
    for (const [width, height] of SIZES) {
      const { page, context } = await openOn(app, 'Devices', { viewport: { width, height } });
      const status = await call(page, 'status');
      assert.notEqual(status.port, 53, 'the test program runs off port 53');
      await page.getByRole('button', { name: 'Add a device' }).click();
      const box = page.locator('.instructions');
      await box.getByText(`Brelvane answers on port ${status.port} on this computer`, { exact: false }).waitFor();
      assert.equal(await box.getByText('change DNS from automatic to manual', { exact: false }).count(), 0, 'no steps that break a phone');
      assert.equal(await box.getByText('Protect every device through your router').count(), 0);
      await screenshot(page, `layout-devices-advice-${width}x${height}-light`);
      await context.close();
    }
  });

  test('90 unblock requests fold under their first alerts: Home keeps its chart within two screens', async () => {
    for (const [width, height] of SIZES) {
      for (const colorScheme of ['light', 'dark']) {
        const { page, context } = await openOn(app, 'Home', { viewport: { width, height }, colorScheme });
        const alerts = page.getByRole('list', { name: 'Alerts' });
        await alerts.getByText('60 more requests to unblock sites this hour').waitFor();
        const chart = page.getByRole('heading', { name: 'Your internet activity' });
        await chart.waitFor();
        await settled(page);
        const top = await chart.evaluate((h) => h.getBoundingClientRect().top + document.querySelector('.main').scrollTop);
        assert.ok(top < 2 * height, `${width}×${height}: the chart starts at ${top}, within two screens`);
        // A scam site leads whatever else floods the hour; the requests' summary comes first of
        // theirs, above the newest request.
        const titles = await alerts.locator('.alert-text > div:first-child').allTextContents();
        assert.equal(titles[0], 'Blocked a scam site');
        const summary = titles.indexOf('60 more requests to unblock sites this hour');
        const firstRequest = titles.findIndex((title) => title.includes(' asked to unblock '));
        assert.ok(summary > 0 && summary < firstRequest, `the summary leads the requests: ${titles}`);
        assert.equal(await sideways(page), 0);
        await screenshot(page, `layout-home-alerts-${width}x${height}-${colorScheme}`);
        await context.close();
      }
    }

    const { page, context } = await openOn(app, 'Home');
    const alerts = page.getByRole('list', { name: 'Alerts' });
    const requests = (await call(page, 'alerts')).filter((alert) => alert.kind === 'request');
    assert.ok(requests.length >= 31);
    await alerts.getByRole('button', { name: `Show all ${requests.length}` }).click();
    await alerts.getByText('192.168.7.39 asked to unblock wanted-29.example').waitFor();
    await alerts.getByRole('button', { name: 'Show fewer' }).click();
    await alerts.getByText('192.168.7.39 asked to unblock wanted-29.example').waitFor({ state: 'detached' });
    await alerts.getByRole('button', { name: `Dismiss all ${requests.length}` }).click();
    await page.locator('.toast').getByText(`Dismissed ${requests.length} alerts`).waitFor();
    assert.deepEqual((await call(page, 'alerts')).filter((alert) => alert.kind === 'request'), []);
    assert.ok((await call(page, 'alerts')).length > 0, 'alerts of other kinds stay');
    await context.close();
  });
});

// The pick sheet lists 30 names that were looked up during a site test.
describe('the site test’s pick sheet with 30 names', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week'], fakeSystem: true });
  });
  after(() => app?.stop());

  // Blocked by the seeded ads list and of no known company, so each is a row of its own (one
  // company's names share a row).
  const names = Array.from({ length: 30 }, (_, i) => `t${i}.pick.example-tv.com`);

  for (const reducedMotion of MOTIONS)
    test(`at 820×560 only the list scrolls; its boxes stay in their rows (${reducedMotion})`, async () => {
      const { page, context } = await openPage(app, { viewport: { width: 820, height: 560 }, clock: Date.now(), reducedMotion });
      await page.getByRole('heading', { level: 1, name: /is protected$/ }).waitFor({ timeout: 20000 });
      await page.getByRole('button', { name: 'A site isn’t working' }).click();
      const sheet = page.getByRole('dialog');
      await sheet.getByRole('button', { name: 'Start test' }).click();
      await sheet.getByRole('heading', { name: 'Blocking is off' }).waitFor();
      await Promise.all(
        names.map((name) => run('dig', ['@127.0.0.1', '-p', String(app.dnsPort), '+tries=1', '+time=3', name, 'A'])),
      );
      await page.clock.runFor(10000);
      await sheet.getByRole('button', { name: 'It works now' }).click();
      await sheet.getByRole('heading', { name: 'Choose what to allow' }).waitFor();
      await settled(page);
      assert.equal(await sheet.getByRole('checkbox').count(), 30);
      assert.equal(await sideways(page), 0, 'no sideways scrolling');

      // The title and both buttons are in sight; only the list scrolls.
      const keep = sheet.getByRole('button', { name: 'Keep blocking' });
      const allow = sheet.getByRole('button', { name: 'Allow 30 sites' });
      for (const element of [sheet.getByRole('heading', { name: 'Choose what to allow' }), keep, allow]) {
        const box = await element.boundingBox();
        assert.ok(box.y >= 0 && box.y + box.height <= 560, `${await element.textContent()} is in sight`);
      }
      assert.equal(await sheet.evaluate((el) => el.scrollHeight - el.clientHeight), 0, 'the sheet itself does not scroll');
      await assertBoxesInLabels(sheet, 'the pick list at its top');
      await screenshot(page, `layout-pick-820x560-${reducedMotion === 'reduce' ? 'dark' : 'light'}`);

      // The keyboard reaches the last row: it is scrolled into sight inside the list.
      assert.equal(await allow.evaluate((b) => b === document.activeElement), true);
      await page.keyboard.press('Shift+Tab');
      await page.keyboard.press('Shift+Tab');
      const list = sheet.locator('.pick-list');
      const last = list.locator('label.check').last();
      assert.equal(await last.locator('input').evaluate((input) => input === document.activeElement), true);
      const [row, shown] = [await last.boundingBox(), await list.boundingBox()];
      assert.ok(row.y >= shown.y - 1 && row.y + row.height <= shown.y + shown.height + 1, 'the focused row is in sight');
      await assertBoxesInLabels(sheet, 'the pick list scrolled to its end');

      // A click on the note under the list ticks nothing off.
      await clickText(page, sheet.getByText('Other apps running during the test', { exact: false }));
      await clickText(page, sheet.getByRole('heading', { name: 'Choose what to allow' }));
      await allow.waitFor();
      assert.equal(await sheet.getByRole('checkbox', { checked: true }).count(), 30);
      await keep.click();
      await sheet.waitFor({ state: 'detached' });
      await context.close();
    });
});
