// Real-world data against the real program: names of 63-character labels, a long device name and
// six-digit counts (e2e_seed --real-world), a known scam site, protection off, a stopped program
// and a first start with no list loaded. Each page is checked at 820×560 and 1120×760 in both
// schemes, and its screenshots are written for a person to look at.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { call, closeBrowser, openPage, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

const MOTIONS = ['no-preference', 'reduce'];
const SCHEMES = ['light', 'dark'];
const SIZES = [
  [1120, 760],
  [820, 560],
];
const LONG_NAME = `${'l'.repeat(63)}.${'o'.repeat(63)}.${'n'.repeat(63)}.example.com`;
const LONG_DEVICE = 'Living-room media centre behind the big television set';
const SCAM = 'scam-login.example';

// Opens the app on a page of the rail once the status line reads `line`.
async function openOn(app, label, line, options) {
  const opened = await openPage(app, options);
  await opened.page.locator('.status-line').getByText(line, { exact: true }).waitFor({ timeout: 20000 });
  if (label !== 'Home') {
    await opened.page.getByRole('navigation').getByRole('button', { name: label }).click();
    await opened.page.getByRole('heading', { level: 1, name: label }).waitFor();
  }
  return opened;
}

// One page a test, resized and switched between schemes in place as a user would: a new browser
// context for each size and scheme is a new renderer that loads the interface afresh, which is
// CPU-bound and slow on a loaded machine.
const firstView = () => ({ viewport: { width: SIZES[0][0], height: SIZES[0][1] }, colorScheme: SCHEMES[0] });
async function viewAs(page, width, height, colorScheme) {
  await page.setViewportSize({ width, height });
  await page.emulateMedia({ colorScheme });
}

const sideways = (page) =>
  page.evaluate(() => {
    const main = document.querySelector('.main');
    return Math.max(main.scrollWidth - main.clientWidth, document.documentElement.scrollWidth - innerWidth);
  });

async function shot(page, name) {
  await page.mouse.move(0, 0);
  await settled(page);
  await screenshot(page, name);
}

// WCAG contrast of two computed colours ("rgb(…)"/"rgba(…)"; alpha is laid over the second).
function contrast(fg, bg) {
  const parse = (text) => text.match(/[\d.]+/g).map(Number);
  const [br, bgG, bb] = parse(bg);
  const [r, g, b, a = 1] = parse(fg);
  const mix = [r * a + br * (1 - a), g * a + bgG * (1 - a), b * a + bb * (1 - a)];
  const lum = ([x, y, z]) =>
    [x, y, z]
      .map((c) => c / 255)
      .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
      .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
  const [l1, l2] = [lum(mix), lum([br, bgG, bb])].sort((x, y) => y - x);
  return (l1 + 0.05) / (l2 + 0.05);
}

describe('a real-world week with protection active', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week', '--real-world'], fakeSystem: true });
  });
  after(() => app?.stop());

  test('Activity cuts long names, keeps addresses whole and never scrolls sideways', async () => {
    const { page, context } = await openOn(app, 'Activity', 'Protected', firstView());
    for (const [width, height] of SIZES) {
      for (const colorScheme of SCHEMES) {
        await viewAs(page, width, height, colorScheme);
        await page.getByRole('button', { name: 'Most frequent', exact: true }).click();
        const long = page.locator(`.site-cell [title="${LONG_NAME}"]`);
        await long.waitFor();
        assert.equal(await sideways(page), 0, `most frequent at ${width}×${height}`);
        await shot(page, `real-activity-frequent-${width}x${height}-${colorScheme}`);
        const row = await long.locator('xpath=ancestor::tr').boundingBox();
        assert.ok(row.height <= 72, `the long name's row is ${row.height} px high`);

        await page.getByRole('button', { name: 'Latest', exact: true }).click();
        await page.locator('.device-cell').first().waitFor();
        assert.equal(await sideways(page), 0, `latest at ${width}×${height}`);
        const cells = await page.locator('.device-cell').evaluateAll((tds) =>
          tds.map((td) => {
            const text = td.querySelector('.cut-text');
            return { title: td.title, text: td.textContent, cut: text.scrollWidth > text.clientWidth, h: text.getBoundingClientRect().height };
          }),
        );
        for (const cell of cells) {
          assert.equal(cell.title, cell.text, 'the whole device name is the tooltip');
          assert.ok(cell.h <= 24, `"${cell.text}" stays on one line (${cell.h} px)`);
          if (/^\d+\.\d+\.\d+\.\d+$/.test(cell.text)) assert.equal(cell.cut, false, `${cell.text} is shown whole`);
        }
        assert.ok(cells.some((cell) => cell.text === '192.168.1.31'), 'an address is listed');
        assert.ok(cells.some((cell) => cell.text === LONG_DEVICE), 'the long device name is listed');
        await shot(page, `real-activity-latest-${width}x${height}-${colorScheme}`);
        const tallest = Math.max(...(await page.locator('.table tbody tr').evaluateAll((rows) => rows.map((r) => r.getBoundingClientRect().height))));
        assert.ok(tallest <= 72, `the tallest row of the log is ${tallest} px`);
      }
    }
    await context.close();
  });

  test('Home’s ranking gives six-digit counts a column of their width', async () => {
    const { page, context } = await openOn(app, 'Home', 'Protected', firstView());
    for (const [width, height] of SIZES) {
      for (const colorScheme of SCHEMES) {
        await viewAs(page, width, height, colorScheme);
        await page.locator('.ranking').waitFor();
        const rows = await page.locator('.ranking > li').evaluateAll((items) =>
          items.map((li) => {
            const num = li.querySelector('.num').getBoundingClientRect();
            const bar = li.querySelector('.bar').getBoundingClientRect();
            const text = li.querySelector('.num');
            return { count: text.textContent, fits: text.scrollWidth <= text.clientWidth + 0.5, gap: num.left - bar.right, right: num.right, li: li.getBoundingClientRect().right };
          }),
        );
        assert.match(rows[0].count, /^\d{3},\d{3}$/, 'the seeded week blocks one company six-digit times');
        for (const row of rows) {
          assert.ok(row.fits, `${row.count} fits its cell`);
          assert.ok(row.gap >= 15, `${row.count} keeps clear of the bar (${row.gap} px)`);
          assert.ok(row.right <= row.li + 0.5, `${row.count} stays inside its row`);
        }
        assert.equal(await sideways(page), 0);
        await page.locator('.ranking').scrollIntoViewIfNeeded();
        await shot(page, `real-home-ranking-${width}x${height}-${colorScheme}`);
      }
    }
    await context.close();
  });

  for (const reducedMotion of MOTIONS)
  test(`a row menu near the bottom edge opens upward (${reducedMotion})`, async () => {
    const { page, context } = await openOn(app, 'Activity', 'Protected', { viewport: { width: 820, height: 560 }, reducedMotion });
    const row = page.locator('tbody tr', { hasText: 'api.spotify.com' }).first();
    await row.waitFor();
    await settled(page);
    // The row at the very bottom of the window.
    await row.evaluate((tr) => tr.scrollIntoView({ block: 'end' }));
    assert.ok((await row.boundingBox()).y > 560 - 80, 'the row is at the bottom edge');
    await row.hover();
    await row.getByRole('button', { name: 'Block' }).click();
    const item = page.getByRole('menuitem', { name: 'All of spotify.com' });
    await item.waitFor();
    await settled(page);
    await screenshot(page, `real-menu-upward-820x560-${reducedMotion}`);
    const menu = await page.getByRole('menu').boundingBox();
    const button = await row.getByRole('button', { name: 'Block' }).boundingBox();
    assert.ok(menu.y >= 0 && menu.y + menu.height <= 560, `the menu (${menu.y}–${menu.y + menu.height}) is inside the window`);
    assert.ok(menu.y + menu.height <= button.y, `it opens above its button (menu ends ${menu.y + menu.height}, button at ${button.y})`);
    await page.keyboard.press('Escape');
    await page.getByRole('menu').waitFor({ state: 'detached' });
    await context.close();
  });

  for (const reducedMotion of MOTIONS)
  test(`allowing a known scam site from Activity asks first (${reducedMotion})`, async () => {
    const { page, context } = await openOn(app, 'Activity', 'Protected', { viewport: { width: 820, height: 560 }, reducedMotion, colorScheme: 'dark' });
    await page.locator('.toolbar .search').fill(SCAM);
    const row = page.locator('tbody tr', { hasText: SCAM }).first();
    await row.getByText('Known scam or malware site').waitFor();
    await row.hover();
    await row.getByRole('button', { name: 'Allow' }).click();
    const sheet = page.getByRole('dialog');
    await sheet.getByRole('heading', { name: `Allow ${SCAM}?` }).waitFor();
    await sheet.getByText(/known scam and malware sites/).waitFor();
    assert.equal((await call(page, 'rules')).some((rule) => rule.domain === SCAM), false, 'nothing changes before the answer');
    await settled(page);
    await screenshot(page, `real-scam-confirm-820x560-dark-${reducedMotion}`);
    await sheet.getByRole('button', { name: 'Cancel' }).click();
    await sheet.waitFor({ state: 'detached' });
    assert.equal((await call(page, 'rules')).some((rule) => rule.domain === SCAM), false, 'cancelled: still blocked');

    await row.hover();
    await row.getByRole('button', { name: 'Allow' }).click();
    const allow = sheet.getByRole('button', { name: 'Allow anyway' });
    assert.match(await allow.getAttribute('class'), /btn-danger/);
    await allow.click();
    await page.locator('.toast').getByText(`Allowed ${SCAM}`).waitFor();
    assert.equal((await call(page, 'rules')).find((rule) => rule.domain === SCAM)?.kind, 'allow');
    await call(page, 'set_rule', { domain: SCAM, kind: null });
    await context.close();
  });

  test('a search with no results says so, beside a clear button in the page’s colours', async () => {
    for (const colorScheme of SCHEMES) {
      const { page, context } = await openOn(app, 'Activity', 'Protected', { viewport: { width: 820, height: 560 }, colorScheme });
      await page.locator('.toolbar .search').fill('zzqx-nothing');
      await page.getByText('No sites or companies match “zzqx-nothing”').waitFor();
      assert.equal(await page.getByText('Nothing here yet').count(), 0);
      await page.locator('.toolbar .search').hover();
      await shot(page, `real-search-empty-820x560-${colorScheme}`);
      await context.close();
    }
  });

  test('Devices: this computer first, then by name; removing is in the danger style', async () => {
    const { page, context } = await openOn(app, 'Devices', 'Protected', firstView());
    for (const [width, height] of SIZES) {
      for (const colorScheme of SCHEMES) {
        await viewAs(page, width, height, colorScheme);
        await page.locator('tbody tr').first().waitFor();
        const names = await page.locator('.device-name').allTextContents();
        assert.equal(names[0], 'This computer');
        const rest = names.slice(1);
        const named = rest.filter((name) => name !== 'Unnamed device');
        assert.deepEqual(named, [...named].sort((a, b) => a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' })));
        assert.deepEqual(rest.slice(named.length), Array(rest.length - named.length).fill('Unnamed device'), 'unnamed ones last');
        assert.ok(names.includes(LONG_DEVICE), 'the long name is listed');
        const longButton = page.locator('.device-name', { hasText: LONG_DEVICE });
        assert.match(await longButton.getAttribute('title'), new RegExp(`^${LONG_DEVICE}`), 'the whole name is the tooltip');
        assert.equal(await sideways(page), 0);
        await shot(page, `real-devices-${width}x${height}-${colorScheme}`);

        const row = page.locator('tbody tr', { hasText: LONG_DEVICE });
        await row.hover();
        await row.getByRole('button', { name: 'Remove' }).click();
        const action = page.getByRole('dialog').getByRole('button', { name: 'Remove device' });
        const colours = await action.evaluate((button) => ({
          background: getComputedStyle(button).backgroundColor,
          bad: getComputedStyle(document.documentElement).getPropertyValue('--bad').trim(),
        }));
        assert.match(await action.getAttribute('class'), /btn-danger/);
        assert.notEqual(colours.background, 'rgb(23, 23, 23)', 'not the neutral primary ink');
        await settled(page);
        await screenshot(page, `real-devices-remove-${width}x${height}-${colorScheme}`);
        await page.getByRole('dialog').getByRole('button', { name: 'Cancel' }).click();
        await page.getByRole('dialog').waitFor({ state: 'detached' });
      }
    }
    await context.close();
  });

  test('off dots and the chart’s allowed dots reach 3:1 against the page', async () => {
    for (const colorScheme of SCHEMES) {
      const { page, context } = await openOn(app, 'Home', 'Protected', { colorScheme });
      await page.locator('.mesh-dot').first().waitFor();
      // The week's blocks outnumber its allowed queries, so the chart may show no allowed dot:
      // one is drawn for the check.
      const chart = await page.evaluate(() => {
        const svg = document.querySelector('.mesh-dot').ownerSVGElement;
        const dot = document.createElementNS('http://www.w3.org/2000/svg', 'circle');
        dot.setAttribute('class', 'mesh-dot allowed');
        svg.appendChild(dot);
        const fill = getComputedStyle(dot).fill;
        dot.remove();
        return { fill, bg: getComputedStyle(document.body).backgroundColor };
      });
      assert.ok(contrast(chart.fill, chart.bg) >= 3, `${colorScheme}: chart allowed dots ${contrast(chart.fill, chart.bg)}`);
      await page.getByRole('navigation').getByRole('button', { name: 'Activity' }).click();
      await page.locator('.verdict .dot:not(.on)').first().waitFor();
      const dot = await page.evaluate(() => {
        const element = document.querySelector('.verdict .dot:not(.on)');
        return { ring: getComputedStyle(element).boxShadow.match(/rgba?\([^)]*\)/)[0], bg: getComputedStyle(document.body).backgroundColor };
      });
      assert.ok(contrast(dot.ring, dot.bg) >= 3, `${colorScheme}: the Allowed dot's ring ${contrast(dot.ring, dot.bg)}`);
      await context.close();
    }
  });
});

describe('protection off, then the program stopped', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week', '--real-world'] });
  });
  after(() => app?.stop());

  test('this computer is not protected while protection is off, and the count agrees', async () => {
    const { page, context } = await openOn(app, 'Devices', 'Not protected', {});
    const me = page.locator('tbody tr').first();
    await me.getByText('This computer').waitFor();
    await me.getByText('Not protected').waitFor();
    const states = await page.locator('tbody tr td:nth-child(2)').allTextContents();
    const rows = states.length;
    const protectedRows = states.filter((text) => text.trim() === 'Protected').length;
    await page.getByText(`${protectedRows} of ${rows} protected. Click a name to rename it`).waitFor();
    assert.ok(protectedRows < rows);
    await context.close();
  });

  test('a stopped program: one notice per page and every action rests', async () => {
    const opened = [];
    for (const [width, height] of SIZES) {
      for (const colorScheme of SCHEMES) {
        opened.push({ ...(await openOn(app, 'Settings', 'Not protected', { viewport: { width, height }, colorScheme })), width, height, colorScheme });
      }
    }
    await app.halt();
    for (const { page, context, width, height, colorScheme } of opened) {
      for (const label of ['Settings', 'Activity', 'Devices', 'Apps']) {
        await page.getByRole('navigation').getByRole('button', { name: label }).click();
        await page.getByText('Brelvane isn’t running, so what you see here may be out of date.', { exact: false }).waitFor({ timeout: 15000 });
        assert.equal(await page.locator('.gone-notice').count(), 1, `${label}: one notice`);
        // A failed poll of this page may take a moment to come back.
        await page.waitForTimeout(1500);
        const lines = await page.locator('.error-line').allTextContents();
        assert.deepEqual(lines.filter((line) => line.startsWith('Could not load')), [], `${label}: no "Could not load" line beside the notice`);
        const live = await page.locator('.page-controls').evaluate((fieldset) =>
          fieldset.disabled ? [] : [...fieldset.querySelectorAll('button, input, select')].filter((c) => !c.disabled).map((c) => c.textContent || c.name),
        );
        assert.deepEqual(live, [], `${label}: no live control`);
        if (label === 'Settings') {
          assert.equal(await page.getByRole('button', { name: 'Delete history' }).isDisabled(), true);
          await shot(page, `real-stopped-settings-${width}x${height}-${colorScheme}`);
        }
      }
      await context.close();
    }
  });
});

describe('a first start with no list loaded', () => {
  let app;
  before(async () => {
    // No list is seeded, and no list host can be reached from the test's private network.
    app = await startBrelvane({ seed: ['--welcomed'], fakeSystem: true });
  });
  after(() => app?.stop());

  test('Home and the category line say that nothing is blocked', async () => {
    const { page, context } = await openOn(app, 'Home', 'Protected', firstView());
    for (const [width, height] of SIZES) {
      for (const colorScheme of SCHEMES) {
        await viewAs(page, width, height, colorScheme);
        await page.getByRole('navigation').getByRole('button', { name: 'Home' }).click();
        await page.getByText(/^No block list has downloaded yet, so no site is blocked/).waitFor({ timeout: 30000 });
        await shot(page, `real-nolists-home-${width}x${height}-${colorScheme}`);
        await page.getByRole('navigation').getByRole('button', { name: 'Settings' }).click();
        const ads = page.locator('.category', { hasText: 'Ads and trackers' });
        await ads.getByText('Its lists couldn’t be downloaded, so nothing in it is blocked yet. Brelvane tries again later').waitFor();
        // A failed list's line and its tooltip are in the user's words, not the downloader's.
        const failed = page.locator('.error-line.small').first();
        await failed.waitFor();
        assert.equal(await failed.getAttribute('title'), (await failed.textContent()).trim());
        assert.doesNotMatch(await failed.getAttribute('title'), /Could not|curl|resolve host/i);
        await shot(page, `real-nolists-settings-${width}x${height}-${colorScheme}`);
      }
    }
    await context.close();
  });
});
