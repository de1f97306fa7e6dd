// Settings against the real program: block lists added from a list server on loopback, removed
// with their confirmation, a category and encrypted lookups switched and kept across a reload;
// the Where page's folded country list; and every sheet of Settings photographed.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { call, closeBrowser, commandOf, openPage, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

// A hosts file with four names the parser takes, and lines it skips.
const HOSTS_LIST = [
  '# A small list for the browser tests',
  '0.0.0.0 ads.list.example',
  '0.0.0.0 tracker.list.example metrics.list.example',
  '127.0.0.1 localhost',
  '||pixel.list.example^',
  '',
].join('\n');

// Serves the hosts file at /lists/hosts.txt, drops the connection at /lists/drops.txt without an
// answer, and answers 404 for everything else.
async function startListServer() {
  const server = createServer((request, response) => {
    if (request.url === '/lists/hosts.txt') {
      response.writeHead(200, { 'Content-Type': 'text/plain' });
      response.end(HOSTS_LIST);
    } else if (request.url === '/lists/drops.txt') {
      request.socket.destroy();
    } else {
      response.writeHead(404, { 'Content-Type': 'text/plain' });
      response.end('not here');
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { base: `http://127.0.0.1:${server.address().port}`, close: () => new Promise((resolve) => server.close(resolve)) };
}

async function openOn(app, label, options) {
  const opened = await openPage(app, options);
  await opened.page.locator('.status-line .dot').waitFor();
  if (label !== 'Home') await opened.page.getByRole('navigation').getByRole('button', { name: label }).click();
  return opened;
}

// The Settings section under the given heading.
function section(page, title) {
  return page.locator('section.setting', { has: page.getByRole('heading', { level: 2, name: title, exact: true }) });
}

// The row of a block list, found by the name it shows.
function listRow(page, name) {
  return page.locator('.list-row', { has: page.locator('.list-name', { hasText: name }) });
}

async function listNamed(page, name) {
  return (await call(page, 'lists')).find((list) => list.name === name);
}

describe('settings with a seeded week and a list server on loopback', () => {
  let app;
  let lists;
  before(async () => {
    [app, lists] = await Promise.all([startBrelvane({ seed: ['--welcomed', '--week'] }), startListServer()]);
    // The first maintenance pass tries every enabled list that has no file yet (there is no way
    // out of this machine, so each fails). A list added while that refresh runs would only be
    // fetched by its next pass, after the interface has read the outcome: wait for it to end.
    const { page, context } = await openPage(app);
    await page.waitForFunction(async () => {
      const call = async (command) => JSON.parse(await window.main.App.Call(command, '{}'));
      const [status, all] = await Promise.all([call('status'), call('lists')]);
      return !status.listsRefreshing && all.every((list) => !list.enabled || list.updatedAt || list.error);
    }, null, { timeout: 30000, polling: 200 });
    await context.close();
  });
  after(async () => {
    await app?.stop();
    await lists?.close();
  });

  test('a list added from the list server shows its count; failing addresses say why', async () => {
    const { page, context } = await openOn(app, 'Settings');
    await page.getByText('Add a list', { exact: true }).click();
    const form = page.locator('.add-list-form');
    const add = async (path, name, category) => {
      await form.getByRole('textbox', { name: 'List address' }).fill(`${lists.base}${path}`);
      await form.getByRole('textbox', { name: 'List name' }).fill(name);
      await form.getByRole('combobox', { name: 'Category' }).selectOption({ label: category });
      await form.getByRole('button', { name: 'Add list' }).click();
    };

    await add('/lists/hosts.txt', 'Loopback hosts', 'Ads and trackers');
    await page.locator('.toast:not(.error)').getByText('Added the list to Ads and trackers', { exact: true }).waitFor();
    const row = listRow(page, 'Loopback hosts');
    await row.locator('.list-count').getByText('4 sites', { exact: true }).waitFor();
    await row.getByText('127.0.0.1', { exact: false }).waitFor();
    assert.equal(await form.getByRole('textbox', { name: 'List address' }).inputValue(), '', 'the address field is emptied');
    const added = await listNamed(page, 'Loopback hosts');
    assert.equal(added.domains, 4);
    assert.equal(added.error, null);
    assert.equal(added.category, 'ads');

    // A list added to a category that is off stays off with it and is not downloaded: the toast
    // and its row say so, and the category's box stays unticked.
    await add('/lists/hosts.txt?social', 'Loopback social', 'Social media');
    await page
      .locator('.toast:not(.error)')
      .getByText('Added the list to Social media, which is off. It downloads when you turn Social media on under What to block', { exact: true })
      .waitFor();
    await listRow(page, 'Loopback social')
      .locator('.list-off')
      .getByText('Off, so not downloaded yet. It downloads when Social media is turned on', { exact: true })
      .waitFor();
    await screenshot(page, 'settings-list-off-1120x760-light');
    const social = await listNamed(page, 'Loopback social');
    assert.equal(social.enabled, false);
    assert.equal(social.updatedAt, null, 'not downloaded');
    assert.equal(await section(page, 'What to block').getByRole('checkbox', { name: 'Social media' }).isChecked(), false);

    // Each failure is reported in an error toast in the user's words, and the list stays,
    // carrying its error; the row says the same, with the downloader's own words as its tooltip.
    const failures = [
      ['/lists/missing.txt', 'Loopback missing', 'Scam and malware sites', 'The list’s server has no list at this address (HTTP 404)', 'Could not download the list: HTTP status 404'],
      // A dropped connection reads as curl's error or as our reader's, depending on whether the
      // close lands before or after curl saw the head; both show the same words to the user.
      ['/lists/drops.txt', 'Loopback drops', 'Ads and trackers', 'The download broke off. Try again later', /^(Could not download the list|Download interrupted): .+/],
    ];
    for (const [path, name, category, said, error] of failures) {
      await add(path, name, category);
      const prefix = `Added the list to ${category}, but it couldn’t be downloaded. `;
      const toast = page.locator('.toast.error', { hasText: prefix });
      await toast.waitFor();
      assert.equal((await toast.textContent()).slice(prefix.length), said);
      if (path === '/lists/missing.txt') await screenshot(page, 'settings-list-failed-1120x760-light');
      const line = listRow(page, name).locator('.error-line').getByText(said, { exact: true });
      await line.waitFor();
      const stored = (await listNamed(page, name)).error;
      if (typeof error === 'string') assert.equal(stored, error);
      else assert.match(stored, error);
      // The tooltip says it in the same words, never the downloader's raw text.
      assert.equal(await line.getAttribute('title'), said);
      assert.equal(await form.getByRole('textbox', { name: 'List name' }).inputValue(), '');
    }

    // A list of the user's own goes at once, without a confirmation.
    for (const name of ['Loopback social', 'Loopback missing', 'Loopback drops', 'Loopback hosts']) {
      await listRow(page, name).hover();
      await listRow(page, name).getByRole('button', { name: 'Remove', exact: true }).click();
      await listRow(page, name).waitFor({ state: 'detached' });
      assert.equal(await page.getByRole('dialog').count(), 0);
      assert.equal(await listNamed(page, name), undefined);
    }
    await context.close();
  });

  test('a built-in list is removed only once its confirmation is accepted', async () => {
    const { page, context } = await openOn(app, 'Settings');
    const social = (await call(page, 'lists')).find((list) => list.category === 'social' && list.builtIn);
    assert.ok(social, 'the catalogue has a social media list');
    const whatToBlock = section(page, 'What to block');
    await whatToBlock.getByText('Social media', { exact: true }).waitFor();

    const removes = [];
    page.on('request', (request) => commandOf(request) === 'remove_list' && removes.push(request));
    const row = listRow(page, social.name);
    const dialog = page.getByRole('dialog', { name: `Remove ${social.name}?` });
    const ask = async () => {
      await row.hover();
      await row.getByRole('button', { name: 'Remove', exact: true }).click();
      await dialog.waitFor();
    };
    await ask();
    await dialog
      .getByText(
        'Brelvane stops using this list, and Social media disappears from What to block. It isn’t added back by itself, so use Copy address on its row first if you might want it again',
        { exact: true },
      )
      .waitFor();
    assert.ok(await dialog.getByRole('button', { name: 'Cancel' }).evaluate((button) => button === document.activeElement), 'Cancel has the focus');
    await dialog.getByRole('button', { name: 'Cancel' }).click();
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await listNamed(page, social.name), 'cancel keeps the list');
    await row.waitFor();

    await ask();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
    assert.ok(await listNamed(page, social.name), 'Escape keeps the list');

    await ask();
    await dialog.getByRole('button', { name: 'Remove list' }).click();
    await dialog.waitFor({ state: 'detached' });
    await row.waitFor({ state: 'detached' });
    assert.equal(await listNamed(page, social.name), undefined);
    assert.equal(removes.length, 1, 'only the accepted confirmation sent a removal');
    await whatToBlock.getByText('Social media', { exact: true }).waitFor({ state: 'detached' });
    await context.close();
  });

  test('a category ticked under What to block stays ticked after a reload, and unticks', async () => {
    const { page, context } = await openOn(app, 'Settings');
    const label = section(page, 'What to block').locator('label.check', { hasText: 'Gambling sites' });
    const box = label.getByRole('checkbox', { name: 'Gambling sites' });
    const gamblingEnabled = async () =>
      (await call(page, 'lists')).filter((list) => list.category === 'gambling').map((list) => list.enabled);
    await box.waitFor();
    assert.equal(await box.isChecked(), false);

    for (const on of [true, false]) {
      await label.click();
      // The box follows the lists once they are stored, and the busy flag lets go of it.
      await page.waitForFunction(
        ([want]) => {
          const input = [...document.querySelectorAll('.category input')].find((i) => i.parentElement.textContent === 'Gambling sites');
          return input && input.checked === want && !input.disabled;
        },
        [on],
      );
      assert.ok((await gamblingEnabled()).every((enabled) => enabled === on));
      const group = page.locator('.list-group', { has: page.getByRole('heading', { level: 3, name: /^Gambling sites/ }) });
      await group.locator('.list-state').getByText(on ? 'On' : 'Off', { exact: true }).waitFor();

      await page.reload();
      await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
      await box.waitFor();
      await page.waitForFunction(
        ([want]) => {
          const input = [...document.querySelectorAll('.category input')].find((i) => i.parentElement.textContent === 'Gambling sites');
          return input && input.checked === want;
        },
        [on],
      );
    }
    await context.close();
  });

  // The box is refused while its change runs, yet keeps the keyboard focus, so Space works again.
  for (const reducedMotion of ['no-preference', 'reduce'])
  test(`a category toggled with Space keeps the keyboard focus (${reducedMotion})`, async () => {
    const { page, context } = await openOn(app, 'Settings', { reducedMotion });
    const box = section(page, 'What to block').getByRole('checkbox', { name: 'Gambling sites' });
    await box.waitFor();
    const before = await box.isChecked();
    const focused = () => box.evaluate((input) => input === document.activeElement);
    const settledAt = (want) =>
      page.waitForFunction(
        ([w]) => {
          const input = document.activeElement;
          return input?.type === 'checkbox' && input.checked === w && !input.hasAttribute('aria-disabled');
        },
        [want],
      );

    // The first change is held at the bridge, so the busy state can be looked at.
    let release;
    const held = new Promise((resolve) => (release = resolve));
    let changes = 0;
    await page.route('**/call', async (route) => {
      if (commandOf(route.request()) === 'set_list_enabled') {
        changes++;
        await held;
      }
      return route.continue();
    });
    await box.focus();
    await page.keyboard.press('Space');
    await page.waitForFunction(() => document.activeElement?.getAttribute('aria-disabled') === 'true');
    assert.equal(await focused(), true, 'the busy box keeps the focus');
    const sent = changes;
    await page.keyboard.press('Space');
    assert.equal(changes, sent, 'a busy box starts no second change');
    release();
    await settledAt(!before);
    assert.equal(await focused(), true);

    // Space again, at once, turns it back.
    await page.keyboard.press('Space');
    await settledAt(before);
    assert.equal(await focused(), true);
    assert.ok((await call(page, 'lists')).filter((l) => l.category === 'gambling').every((l) => l.enabled === before));
    await context.close();
  });

  test('encrypted lookups turned off and on again, kept across a reload', async () => {
    const { page, context } = await openOn(app, 'Settings');
    const encrypted = section(page, 'Encrypted lookups');
    const lead = encrypted.locator('.lead');
    const OFF = 'Off. Your internet provider can see which sites are looked up';
    await lead.getByText(/^On/).waitFor();
    assert.equal((await call(page, 'status')).encrypted.enabled, true);

    await encrypted.getByRole('button', { name: 'Turn off' }).click();
    await lead.getByText(OFF, { exact: true }).waitFor();
    await encrypted.getByRole('button', { name: 'Turn on' }).waitFor();
    assert.equal((await call(page, 'status')).encrypted.enabled, false);
    await page.reload();
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await lead.getByText(OFF, { exact: true }).waitFor();

    await encrypted.getByRole('button', { name: 'Turn on' }).click();
    await lead.getByText(/^On(\. Your internet provider can’t read|, but this network isn’t allowing it)/).waitFor();
    await encrypted.getByRole('button', { name: 'Turn off' }).waitFor();
    assert.equal((await call(page, 'status')).encrypted.enabled, true);
    await page.reload();
    await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
    await lead.getByText(/^On/).waitFor();
    await context.close();
  });

  test('Where lists 12 of the 13 countries until asked for all', async () => {
    const { page, context } = await openOn(app, 'Where data goes');
    const rows = await call(page, 'where_data', { hours: 24 });
    assert.equal(rows.length, 13, 'the seeded week reaches 13 countries');
    const countries = page.getByRole('list', { name: 'Countries' }).getByRole('button');
    await countries.first().waitFor();
    assert.equal(await countries.count(), 12);

    await page.getByRole('button', { name: 'Show all 13 countries', exact: true }).click();
    await countries.nth(12).waitFor();
    assert.equal(await countries.count(), 13);
    const shown = await countries.allTextContents();
    const names = await page.evaluate(
      (codes) => codes.map((code) => new Intl.DisplayNames(undefined, { type: 'region' }).of(code)),
      rows.map((row) => row.code),
    );
    names.forEach((name, i) => assert.ok(shown[i].startsWith(name), `row ${i + 1} is ${name}`));
    await countries.nth(12).click();
    await page.locator('.where-detail').getByText('Sent').waitFor();

    await page.getByRole('button', { name: 'Show fewer', exact: true }).click();
    await countries.nth(12).waitFor({ state: 'detached' });
    assert.equal(await countries.count(), 12);
    await page.getByRole('button', { name: 'Show all 13 countries', exact: true }).waitFor();
    await context.close();
  });

  test('the sheets of Settings at both sizes in both schemes', async () => {
    const { page, context } = await openOn(app, 'Settings');
    const adult = (await call(page, 'lists')).find((list) => list.category === 'adult' && list.builtIn);
    await page.getByText('Add a list', { exact: true }).click();
    for (const [width, height] of [
      [820, 560],
      [1120, 760],
    ]) {
      await page.setViewportSize({ width, height });
      for (const colorScheme of ['light', 'dark']) {
        await page.emulateMedia({ colorScheme });
        const size = `${width}x${height}-${colorScheme}`;
        await page.locator('.add-list .small-note').scrollIntoViewIfNeeded();
        await settled(page);
        await screenshot(page, `settings-add-list-${size}`);

        const row = listRow(page, adult.name);
        await row.hover();
        await row.getByRole('button', { name: 'Remove', exact: true }).click();
        const remove = page.getByRole('dialog', { name: `Remove ${adult.name}?` });
        await remove.waitFor();
        await settled(page);
        await screenshot(page, `settings-remove-list-${size}`);
        await remove.getByRole('button', { name: 'Cancel' }).click();
        await remove.waitFor({ state: 'detached' });

        await section(page, 'History').getByRole('button', { name: 'Delete history' }).click();
        const history = page.getByRole('dialog', { name: 'Delete all history?' });
        await history.waitFor();
        await settled(page);
        await screenshot(page, `settings-delete-history-${size}`);
        await history.getByRole('button', { name: 'Cancel' }).click();
        await history.waitFor({ state: 'detached' });
      }
    }
    await context.close();
  });
});
