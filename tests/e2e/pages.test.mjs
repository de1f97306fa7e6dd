// The Home, Activity, Apps and Devices pages against the real program with a seeded week.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, closeBrowser, commandOf, openPage, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

// Each page with what shows once its data has arrived.
const PAGES = [
  ['home', 'Home', '.ranking > li'],
  ['activity', 'Activity', 'tbody tr'],
  ['apps', 'Apps', 'tbody tr'],
  ['devices', 'Devices', 'tbody tr'],
];

describe('pages with a seeded week', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week'] });
  });
  after(() => app?.stop());

  // Opens the interface on a page, with its data shown.
  async function open(label, options) {
    const opened = await openPage(app, options);
    const { page } = opened;
    await page.locator('.status-line .dot').waitFor();
    if (label !== 'Home') await page.getByRole('navigation').getByRole('button', { name: label }).click();
    return opened;
  }

  test('Home shows the banner, the alerts, the chart, the week and the ranking', async () => {
    const { page, context } = await open('Home');
    const status = await call(page, 'status');
    const word = status.computerName || 'computer';
    await page.getByRole('heading', { level: 1, name: `This ${word} isn’t protected` }).waitFor();

    const alerts = page.getByRole('list', { name: 'Alerts' });
    await alerts.waitFor();
    const seeded = await call(page, 'alerts');
    assert.equal(await alerts.getByRole('listitem').count(), seeded.length);
    await alerts.getByText('Someone asked to unblock a site').waitFor();
    await alerts.getByRole('button', { name: 'Install and restart' }).waitFor();
    assert.equal(await alerts.getByRole('button', { name: 'Dismiss' }).count(), seeded.length);

    const overview = await call(page, 'overview', { hours: 24 });
    const chart = page.getByRole('img', { name: /^Requests over time/ });
    const total = overview.timeline.reduce((sum, b) => sum + b.allowed + b.blocked, 0);
    const blocked = overview.timeline.reduce((sum, b) => sum + b.blocked, 0);
    assert.equal(
      await chart.getAttribute('aria-label'),
      `Requests over time: ${total.toLocaleString('en-US')} in total, ${blocked.toLocaleString('en-US')} blocked.`,
    );
    assert.equal(await page.locator('.mesh-col').count(), overview.timeline.length);

    const week = await call(page, 'week_summary');
    await page
      .getByText(`Brelvane blocked ${week.blocked.toLocaleString('en-US')} of ${week.total.toLocaleString('en-US')} requests, mostly from ${week.topCompanies[0].name}.`)
      .waitFor();
    await page.getByText(/^It stopped 1 known scam or malware site\.$/).waitFor();

    const ranking = page.locator('.ranking > li');
    assert.equal(await ranking.count(), overview.topCompanies.length);
    assert.match(await ranking.first().textContent(), new RegExp(`^${overview.topCompanies[0].name}`));
    await context.close();
  });

  test('the range switch changes the chart', async () => {
    const { page, context } = await open('Home');
    const chart = page.getByRole('img', { name: /^Requests over time/ });
    await chart.waitFor();
    const day = await chart.getAttribute('aria-label');
    await page.getByRole('group', { name: 'Time range' }).getByRole('button', { name: '7 days' }).click();
    await page.waitForFunction((before) => document.querySelector('.mesh-svg').getAttribute('aria-label') !== before, day);
    const week = await call(page, 'overview', { hours: 168 });
    const total = week.timeline.reduce((sum, b) => sum + b.allowed + b.blocked, 0);
    assert.match(await chart.getAttribute('aria-label'), new RegExp(`^Requests over time: ${total.toLocaleString('en-US')} in total`));
    // A week's caption starts with a weekday.
    assert.match(await page.locator('.mesh-caption > span').first().textContent(), /^\w+, /);
    await context.close();
  });

  test('a failed command shows its error in a toast that leaves after 9 s', async () => {
    const { page, context } = await open('Home', { clock: Date.now() });
    let expected = '';
    try {
      await call(page, 'install_update');
    } catch (failure) {
      expected = failure.message;
    }
    assert.notEqual(expected, '', 'installing with no update fails');
    // The page's clock stands still from here, so a slow machine cannot eat into the 9 s.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 5000));
    await page.getByRole('button', { name: 'Install and restart' }).click();
    const toast = page.locator('.toast.error');
    await toast.getByText(expected).waitFor();
    await page.mouse.move(5, 5);
    await page.clock.runFor(8500);
    assert.equal(await toast.count(), 1);
    await page.clock.runFor(600);
    await toast.waitFor({ state: 'detached' });
    await context.close();
  });

  test('a toast with Undo stays while its button has the keyboard focus, then 9 s more', async () => {
    const { page, context } = await open('Activity', { clock: Date.now() });
    const measured = page.locator('tbody tr', { has: page.getByTitle('app-measurement.com', { exact: true }) });
    await measured.hover();
    await measured.getByRole('button', { name: 'Allow' }).click();
    const toast = page.locator('.toast', { hasText: 'Allowed app-measurement.com' });
    await toast.waitFor();
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.mouse.move(5, 5);
    await toast.getByRole('button', { name: 'Undo' }).focus();
    await page.clock.runFor(30000);
    assert.equal(await toast.count(), 1, 'kept while focused');
    await page.getByRole('navigation').getByRole('button', { name: 'Activity' }).focus();
    await page.clock.runFor(8500);
    assert.equal(await toast.count(), 1, 'a full 9 s after the focus left');
    await page.clock.runFor(600);
    await toast.waitFor({ state: 'detached' });
    await call(page, 'set_rule', { domain: 'app-measurement.com', kind: null });
    await context.close();
  });

  test('at 820 px the latest queries fit the page, names break only between labels; a new page opens at its top', async () => {
    const { page, context } = await open('Activity', { viewport: { width: 820, height: 560 } });
    await page.getByRole('button', { name: 'Latest' }).click();
    await page.locator('tbody tr').first().waitFor();
    const seen = await page.evaluate(() => {
      const main = document.querySelector('.main');
      const table = document.querySelector('.main table').getBoundingClientRect();
      const labels = [...document.querySelectorAll('.main .label, .main .domain-base')];
      return {
        sideways: main.scrollWidth - main.clientWidth,
        past: Math.round(table.right - document.querySelector('.page').getBoundingClientRect().right),
        labels: labels.length,
        // A label cut by an ellipsis has several boxes on one line; a broken one spans lines.
        broken: labels
          .filter((label) => new Set([...label.getClientRects()].map((r) => Math.round(r.top))).size > 1)
          .map((label) => label.textContent),
      };
    });
    assert.equal(seen.sideways, 0, 'the main area does not scroll sideways');
    assert.ok(seen.past <= 0, `the table ends ${seen.past} px past the page`);
    assert.ok(seen.labels > 0);
    assert.deepEqual(seen.broken, [], 'no label is broken across lines');

    await page.locator('.main').evaluate((main) => main.scrollTo(0, main.scrollHeight));
    assert.ok((await page.locator('.main').evaluate((main) => main.scrollTop)) > 0);
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await page.getByRole('heading', { level: 1, name: 'Settings' }).waitFor();
    assert.equal(await page.locator('.main').evaluate((main) => main.scrollTop), 0);
    await context.close();
  });

  test('Activity: seeded names with their verdicts; Allow and its undo', async () => {
    const { page, context } = await open('Activity');
    const row = (name) => page.locator('tbody tr', { has: page.getByTitle(name, { exact: true }) });
    await row('securepubads.g.doubleclick.net').locator('.site-company', { hasText: 'DoubleClick by Google' }).waitFor();
    await row('securepubads.g.doubleclick.net').getByText('Blocked', { exact: true }).waitFor();
    await row('tracker.rule-blocked.com').getByText('Blocked by you').waitFor();
    await row('ads.allowed-by-rule.net').getByText('Allowed by you').waitFor();
    await row('www.apple.com').getByText('Allowed', { exact: true }).waitFor();

    const measured = row('app-measurement.com');
    await measured.hover();
    await measured.getByRole('button', { name: 'Allow' }).click();
    await page.locator('.toast').getByText('Allowed app-measurement.com').waitFor();
    await measured.getByText('Allowed by you').waitFor();
    await page.locator('.toast').getByRole('button', { name: 'Undo' }).click();
    await measured.getByText('Blocked', { exact: true }).waitFor();
    const rules = await call(page, 'rules');
    assert.equal(rules.some((r) => r.domain === 'app-measurement.com'), false);
    await context.close();
  });

  test('Activity: the latest queries, their status column, and pausing', async () => {
    const { page, context, requests } = await open('Activity', { clock: Date.now() });
    await page.getByRole('group', { name: 'Order' }).getByRole('button', { name: 'Latest' }).click();
    const search = page.getByRole('searchbox', { name: 'Search sites or companies' });
    const statusOf = async (name) => {
      await search.fill(name);
      const cell = page.locator('tbody tr').first().locator('td').nth(3);
      await page.locator('tbody tr').first().getByTitle(name, { exact: true }).waitFor();
      return cell.textContent();
    };
    assert.equal(await statusOf('printer.lan'), ' Home network');
    assert.equal(await statusOf('broken.example.org'), ' No answer');
    assert.equal(await statusOf('tracker.rule-blocked.com'), ' Blocked by you');
    assert.equal(await page.locator('tbody tr').first().getByRole('button').count(), 1, 'a rule action');
    await search.fill('broken.example.org');
    await page.locator('tbody tr').first().getByTitle('broken.example.org').waitFor();
    assert.equal(await page.locator('tbody tr').first().locator('.act button').count(), 0, 'no action for a failed lookup');

    const logCalls = () => requests.filter((url) => url.endsWith('/call')).length;
    const isQueryLog = (request) => commandOf(request) === 'query_log';
    await page.getByRole('button', { name: 'Pause updates' }).click();
    await page.getByRole('button', { name: 'Resume updates' }).waitFor();
    await page.waitForLoadState('networkidle');
    const before = logCalls();
    let queryLogCalls = 0;
    page.on('request', (request) => {
      if (isQueryLog(request)) queryLogCalls++;
    });
    await page.clock.runFor(6100);
    assert.equal(queryLogCalls, 0, 'no timed loads while paused');
    assert.ok(logCalls() > before, 'other polls go on');

    const answered = page.waitForResponse((response) => isQueryLog(response.request()));
    await page.getByRole('button', { name: 'Resume updates' }).click();
    await (await answered).finished();
    assert.equal(queryLogCalls, 1, 'loads again at once');
    // The page's clock runs on while a real call is in flight, and a tick that finds the last
    // load still on its way skips it; so the clock goes on 2 s at a time until a timed load shows.
    for (let ticks = 0; queryLogCalls < 2; ticks++) {
      assert.ok(ticks < 20, 'a timed load follows every 2 s');
      const timed = page.waitForRequest(isQueryLog, { timeout: 500 }).catch(() => null);
      await page.clock.runFor(2000);
      await timed;
    }
    await context.close();
  });

  test('the device filter narrows both tables', async () => {
    const { page, context } = await open('Activity');
    const { devices } = await call(page, 'devices', { hours: 168 });
    const phone = devices.find((d) => d.name === 'Sam’s phone');
    assert.ok(phone, 'the seeded name is on its device');
    await page.getByRole('combobox', { name: 'Device' }).selectOption(phone.ip);
    const narrowed = await call(page, 'domains', { hours: 24, client: phone.ip, search: null });
    await page.waitForFunction(
      (n) => document.querySelectorAll('tbody tr').length === n,
      narrowed.length,
    );
    await page.getByRole('group', { name: 'Order' }).getByRole('button', { name: 'Latest' }).click();
    await page.locator('tbody tr').first().waitFor();
    const clients = await page.locator('tbody tr td:nth-child(3)').allTextContents();
    assert.ok(clients.length > 0);
    assert.deepEqual([...new Set(clients)], ['Sam’s phone']);
    await context.close();
  });

  test('Apps: traffic per app and one app in detail', async () => {
    const { page, context } = await open('Apps');
    const safari = page.locator('tbody tr', { hasText: 'Safari' });
    await safari.waitFor();
    const traffic = await call(page, 'app_traffic', { hours: 24 });
    assert.equal(await page.locator('tbody tr').first().locator('td').first().textContent(), traffic.filter((a) => !a.isSystem)[0].app);
    await page.getByText(/\(1 hidden\)/).waitFor();
    assert.equal(await page.locator('tbody tr', { hasText: 'mDNSResponder' }).count(), 0);
    await page.getByText('Show system services').click();
    await page.locator('tbody tr', { hasText: 'mDNSResponder' }).waitFor();

    await safari.getByRole('button', { name: 'Safari' }).click();
    await page.getByRole('heading', { level: 1, name: 'Safari' }).waitFor();
    await page.getByText(/^Sent .* and received .* in the last 24 hours$/).waitFor();
    const ad = page.locator('tbody tr', { has: page.getByTitle('securepubads.g.doubleclick.net', { exact: true }) });
    await ad.getByText('Advertising').waitFor();
    await ad.hover();
    await ad.getByRole('button', { name: 'Allow' }).click();
    await page.locator('.toast').getByText('Allowed securepubads.g.doubleclick.net').waitFor();
    await page.locator('.toast').getByRole('button', { name: 'Undo' }).click();
    await page.getByRole('button', { name: 'All apps' }).click();
    await page.getByRole('heading', { level: 1, name: 'Apps' }).waitFor();
    await context.close();
  });

  test('Devices: names, renaming and removing', async () => {
    const { page, context } = await open('Devices');
    await page.getByRole('button', { name: 'Sam’s phone' }).waitFor();
    const row = page.locator('tbody tr', { hasText: '192.168.1.44' });
    await row.getByRole('button', { name: 'Unnamed device' }).click();
    const field = page.getByRole('textbox', { name: 'Name for 192.168.1.44' });
    await field.fill('Den laptop');
    await field.press('Enter');
    await row.getByRole('button', { name: 'Den laptop' }).waitFor();

    await row.hover();
    await row.getByRole('button', { name: 'Remove' }).click();
    const sheet = page.getByRole('dialog', { name: 'Remove Den laptop?' });
    await sheet.getByText(/so to stop protecting it, set its DNS back to automatic first\.$/).waitFor();
    await sheet.getByRole('button', { name: 'Remove device' }).click();
    await page.locator('.toast').getByText('Removed Den laptop').waitFor();
    await row.waitFor({ state: 'detached' });
    const thisComputer = page.locator('tbody tr', { has: page.getByRole('button', { name: /^This / }) });
    assert.equal(await thisComputer.getByRole('button', { name: 'Remove' }).count(), 0);
    await context.close();
  });

  test('every page at two sizes, in light and dark, with and without motion', async () => {
    for (const [width, height] of [
      [820, 560],
      [1120, 760],
    ]) {
      for (const colorScheme of ['light', 'dark']) {
        for (const reducedMotion of ['reduce', 'no-preference']) {
          const { page, context } = await open('Home', { viewport: { width, height }, colorScheme, reducedMotion });
          for (const [id, label, shown] of PAGES) {
            await page.getByRole('navigation').getByRole('button', { name: label }).click();
            await page.locator(shown).first().waitFor();
            await settled(page);
            const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.equal(overflow, 0, `${label} fits ${width}×${height}`);
            const motion = reducedMotion === 'reduce' ? 'still' : 'motion';
            await screenshot(page, `${id}-${width}x${height}-${colorScheme}-${motion}`);
          }
          await context.close();
        }
      }
    }
  });
});
