// Sheets, row menus and leaving the site test, each with normal motion as well as reduced motion,
// against the real program on the fake system tools (protection active, as after a normal
// start). Entry animations must leave nothing behind that traps a sheet inside the page or
// paints a row over an open menu. The sheets and menus are photographed with normal motion.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { call, closeBrowser, commandOf, fulfillCall, openPage, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

const MOTIONS = ['no-preference', 'reduce'];
const SIZES = [
  [1120, 760],
  [820, 560],
];
const SCHEMES = ['light', 'dark'];

// Resolves once check() holds, checking every 100 ms for up to 10 s.
async function until(check, what) {
  for (const deadline = Date.now() + 10000; !(await check()); ) {
    if (Date.now() > deadline) assert.fail(`not so within 10 s: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The interface on a page once protection is active.
async function openOn(app, label, options) {
  const opened = await openPage(app, options);
  await opened.page.locator('.status-line').getByText('Protected', { exact: true }).waitFor({ timeout: 20000 });
  if (label !== 'Home') await goTo(opened.page, label);
  return opened;
}

async function goTo(page, label) {
  await page.getByRole('navigation').getByRole('button', { name: label }).click();
  await page.getByRole('heading', { level: 1 }).first().waitFor();
}

// The open sheet covers the whole window: its backdrop fills the window in #00000059, the
// dialog stands in the window's middle, and a mouse press on the rail lands on the backdrop and
// changes nothing.
async function assertCoversWindow(page, dialog, what) {
  await settled(page);
  const seen = await dialog.evaluate((sheet) => {
    const backdrop = sheet.closest('.backdrop');
    const box = backdrop?.getBoundingClientRect();
    const rect = sheet.getBoundingClientRect();
    const railItem = document.querySelector('.rail .nav-item:not([aria-current])').getBoundingClientRect();
    const hit = document.elementFromPoint(railItem.x + 4, railItem.y + railItem.height / 2);
    return {
      backdrop: box && [box.x, box.y, box.width, box.height],
      colour: backdrop && getComputedStyle(backdrop).backgroundColor,
      centre: [rect.x + rect.width / 2 - innerWidth / 2, rect.y + rect.height / 2 - innerHeight / 2].map(Math.round),
      inside: rect.y >= 0 && rect.bottom <= innerHeight,
      railCovered: Boolean(backdrop?.contains(hit)),
      window: [0, 0, innerWidth, innerHeight],
    };
  });
  assert.deepEqual(seen.backdrop, seen.window, `${what}: the backdrop fills the window`);
  assert.equal(seen.colour, 'rgba(0, 0, 0, 0.35)', `${what}: backdrop colour`);
  assert.deepEqual(seen.centre, [0, 0], `${what}: the dialog is in the window’s middle`);
  assert.ok(seen.inside, `${what}: the dialog is inside the window`);
  assert.ok(seen.railCovered, `${what}: the rail is under the backdrop`);
  const current = await page.locator('[aria-current="page"]').textContent();
  const other = page.locator('.rail .nav-item:not([aria-current])').first();
  const box = await other.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.locator('[aria-current="page"]').textContent(), current, `${what}: the rail does not react`);
  assert.equal(await dialog.count(), 1, `${what}: the sheet stays`);
}

// Each sheet a page opens: where, how it opens, and its dialog.
const SHEETS = [
  {
    name: 'site-test',
    page: 'Home',
    async open(page) {
      await page.getByRole('button', { name: 'A site isn’t working' }).click();
      return page.getByRole('dialog', { name: 'Is a site not working?' });
    },
  },
  {
    name: 'remove-device',
    page: 'Devices',
    async open(page) {
      const row = page.locator('tbody tr', { hasText: '192.168.1.44' });
      await row.hover();
      await row.getByRole('button', { name: 'Remove' }).click();
      return page.getByRole('dialog', { name: /^Remove / });
    },
  },
  {
    name: 'remove-list',
    page: 'Settings',
    async open(page) {
      const row = page.locator('.list-row').filter({ has: page.getByRole('button', { name: 'Remove', exact: true }) }).first();
      await row.scrollIntoViewIfNeeded();
      await row.hover();
      await row.getByRole('button', { name: 'Remove', exact: true }).click();
      return page.getByRole('dialog', { name: /^Remove / });
    },
  },
  {
    name: 'delete-history',
    page: 'Settings',
    async open(page) {
      await page.getByRole('button', { name: 'Delete history' }).click();
      return page.getByRole('dialog', { name: 'Delete all history?' });
    },
  },
];

describe('sheets, menus and the site test with a seeded week', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week'], fakeSystem: true });
  });
  after(() => app?.stop());

  // One page a motion, resized and switched between schemes in place as a user would: a new
  // browser context for each size and scheme means a new renderer that loads and compiles the
  // interface afresh, which is CPU-bound and took 5–10 s each on a loaded machine.
  test('every sheet covers the whole window, at both sizes, in both schemes and motions', async () => {
    for (const reducedMotion of MOTIONS) {
      const [[firstWidth, firstHeight]] = SIZES;
      const viewport = { width: firstWidth, height: firstHeight };
      const { page, context } = await openOn(app, 'Home', { viewport, colorScheme: SCHEMES[0], reducedMotion });
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        for (const colorScheme of SCHEMES) {
          await page.emulateMedia({ colorScheme });
          for (const sheet of SHEETS) {
            const what = `${sheet.name} at ${width}×${height}, ${colorScheme}, ${reducedMotion}`;
            if ((await page.locator('[aria-current="page"]').textContent()) !== ` ${sheet.page}`) await goTo(page, sheet.page);
            const dialog = await sheet.open(page);
            await dialog.waitFor();
            await assertCoversWindow(page, dialog, what);
            if (reducedMotion === 'no-preference') await screenshot(page, `sheet-${sheet.name}-${width}x${height}-${colorScheme}`);
            if (sheet.name === 'delete-history') {
              // The press on the backdrop left the focus on the body; Escape still closes.
              assert.equal(await page.evaluate(() => document.activeElement === document.body), true, `${what}: focus on the body`);
              await page.keyboard.press('Escape');
            } else {
              await dialog.getByRole('button', { name: 'Cancel', exact: true }).click();
            }
            await dialog.waitFor({ state: 'detached' });
          }
        }
      }
      await context.close();
    }
  });

  test('a site test left while it runs resumes blocking', async () => {
    for (const reducedMotion of MOTIONS) {
      const { page, context } = await openOn(app, 'Home', { reducedMotion });
      const resumes = [];
      page.on('request', (request) => {
        if (request.url().endsWith('/call') && JSON.parse(request.postData() ?? '{}').command === 'resume') resumes.push(request);
      });
      try {
        await page.getByRole('button', { name: 'A site isn’t working' }).click();
        const sheet = page.getByRole('dialog');
        await sheet.getByRole('button', { name: 'Start test' }).click();
        await sheet.getByRole('heading', { name: 'Blocking is off' }).waitFor();
        assert.ok((await call(page, 'status')).pausedUntil > Date.now(), 'blocking is paused');

        // The page under the sheet goes away (here the rail's Activity button, pressed by script).
        await page.getByRole('navigation').getByRole('button', { name: 'Activity' }).dispatchEvent('click');
        await page.getByRole('heading', { level: 1, name: 'Activity' }).waitFor();
        assert.equal(await sheet.count(), 0);
        await until(async () => (await call(page, 'status')).pausedUntil === null, `blocking resumed (${reducedMotion})`);
        await page.locator('.status-line').getByText('Protected', { exact: true }).waitFor();
        assert.equal(resumes.length, 1, 'resume is sent once');
      } finally {
        await call(page, 'resume');
        await context.close();
      }
    }
  });

  // The row menus of Activity and of an app's detail: open, fully visible, each item reachable
  // by the mouse, and "Only …" blocks the name.
  const MENUS = [
    { name: 'activity', page: 'Activity', async reach() {} },
    {
      name: 'app-detail',
      page: 'Apps',
      async reach(page) {
        await page.locator('tbody tr', { hasText: 'Safari' }).getByRole('button', { name: 'Safari' }).click();
        await page.getByRole('heading', { level: 1, name: 'Safari' }).waitFor();
      },
    },
  ];

  test('an open row menu is visible and clickable, in both motions', async () => {
    for (const reducedMotion of MOTIONS) {
      for (const where of MENUS) {
        const what = `${where.name}, ${reducedMotion}`;
        const { page, context } = await openOn(app, where.page, { reducedMotion });
        await where.reach(page);
        const rows = page.locator('tbody.rows > tr');
        await rows.first().waitFor();
        await settled(page);
        // The first row with a Block menu and rows below it.
        const count = Math.min(await rows.count(), 16);
        let row = null;
        for (let i = 0; i < count - 1 && !row; i++) {
          if ((await rows.nth(i).locator('[aria-haspopup="menu"]').count()) > 0) row = rows.nth(i);
        }
        assert.ok(row, `${what}: a row with a Block menu above another row`);
        await row.hover();
        await row.getByRole('button', { name: 'Block' }).click();
        const menu = page.getByRole('menu');
        await menu.waitFor();
        await settled(page);
        const items = menu.getByRole('menuitem');
        assert.equal(await items.count(), 2);
        const texts = await items.allTextContents();
        assert.match(texts[0], /^Only /);
        assert.match(texts[1], /^All of /);
        for (let i = 0; i < 2; i++) {
          const onTop = await items.nth(i).evaluate((item) => {
            const r = item.getBoundingClientRect();
            const points = [
              [r.x + 4, r.y + 4],
              [r.x + r.width / 2, r.y + r.height / 2],
              [r.right - 4, r.bottom - 4],
            ];
            return points.every(([x, y]) => item.contains(document.elementFromPoint(x, y)));
          });
          assert.ok(onTop, `${what}: "${texts[i]}" is not painted over`);
        }
        if (reducedMotion === 'no-preference') {
          for (const colorScheme of SCHEMES) {
            await page.emulateMedia({ colorScheme });
            await settled(page);
            await screenshot(page, `menu-${where.name}-1120x760-${colorScheme}`);
          }
        }
        const domain = texts[0].slice('Only '.length);
        const box = await items.first().boundingBox();
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        await page.locator('.toast').getByText(`Blocked ${domain}`, { exact: true }).waitFor();
        assert.equal((await call(page, 'rules')).find((rule) => rule.domain === domain)?.kind, 'block');
        await call(page, 'set_rule', { domain, kind: null });
        await context.close();
      }
    }
  });

  // A polled table holds its rows while a row menu is open: a query logged meanwhile neither adds
  // a row nor moves the menu under the pointer; it shows once the menu closes.
  test('an open row menu holds the rows of the latest queries, in both motions', async () => {
    for (const reducedMotion of MOTIONS) {
      const { page, context } = await openOn(app, 'Activity', { reducedMotion });
      await page.getByRole('group', { name: 'Order' }).getByRole('button', { name: 'Latest' }).click();
      const rows = page.locator('tbody.rows > tr');
      await rows.first().waitFor();
      await settled(page);
      const before = await rows.count();
      const row = rows.filter({ has: page.locator('[aria-haspopup="menu"]') }).first();
      await row.hover();
      await row.locator('[aria-haspopup="menu"]').click();
      const menu = page.getByRole('menu');
      await menu.waitFor();
      await settled(page);
      const opened = await menu.boundingBox();

      const name = `held-${reducedMotion}.example`;
      await promisify(execFile)('dig', ['@127.0.0.1', '-p', String(app.dnsPort), '+tries=1', '+time=3', name, 'A']);
      await until(async () => {
        const log = await call(page, 'query_log', { search: name, limit: 5 });
        const entries = Array.isArray(log) ? log : (log?.entries ?? log?.rows ?? []);
        return entries.length > 0;
      }, `${name} in the query log`);
      await new Promise((resolve) => setTimeout(resolve, 2500)); // past the table's next poll
      assert.equal(await rows.count(), before, `${reducedMotion}: no row added while the menu is open`);
      assert.deepEqual(await menu.boundingBox(), opened, `${reducedMotion}: the menu stays where it opened`);

      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      await rows.filter({ hasText: name }).first().waitFor();
      await context.close();
    }
  });

  // An app's connections are polled as well: a connection that appears while a row menu is open
  // waits until the menu closes. The program cannot be made to see a new connection on demand, so
  // the replies the page receives carry one more from the moment the menu is open.
  test('an open row menu holds the rows of an app’s connections, in both motions', async () => {
    for (const reducedMotion of MOTIONS) {
      const { page, context } = await openOn(app, 'Apps', { reducedMotion });
      // From the moment the menu is open, each reply of app_connections carries one more row.
      let adding = false;
      let served = null;
      const extraServed = new Promise((resolve) => (served = resolve));
      await page.route('**/call', async (route) => {
        if (!adding || commandOf(route.request()) !== 'app_connections') return route.continue();
        const response = await route.fetch();
        const body = await response.json();
        const rows = JSON.parse(body.reply);
        const extra = { ...rows[0], host: 'late.held.example', base: 'held.example', ip: '192.0.2.77', port: 443 };
        await fulfillCall(route, page, { reply: JSON.stringify([extra, ...rows]) });
        served();
      });
      await page.locator('tbody tr', { hasText: 'Safari' }).getByRole('button', { name: 'Safari' }).click();
      await page.getByRole('heading', { level: 1, name: 'Safari' }).waitFor();
      const rows = page.locator('tbody.rows > tr');
      await rows.first().waitFor();
      await settled(page);
      const before = await rows.count();
      const row = rows.filter({ has: page.locator('[aria-haspopup="menu"]') }).first();
      await row.hover();
      await row.locator('[aria-haspopup="menu"]').click();
      const menu = page.getByRole('menu');
      await menu.waitFor();
      await settled(page);
      const opened = await menu.boundingBox();

      adding = true;
      await extraServed; // the table's next poll, within 5 s
      await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
      assert.equal(await rows.count(), before, `${reducedMotion}: no row added while the menu is open`);
      assert.equal(await rows.filter({ hasText: 'late.held.example' }).count(), 0);
      assert.deepEqual(await menu.boundingBox(), opened, `${reducedMotion}: the menu stays where it opened`);

      await page.keyboard.press('Escape');
      await menu.waitFor({ state: 'detached' });
      await rows.filter({ hasText: 'late.held.example' }).first().waitFor();
      // A poll may be inside the handler as the page closes; its reply is then gone.
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      await context.close();
    }
  });
});

describe('the welcome sheet with protection active', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ fakeSystem: true });
  });
  after(() => app?.stop());

  // The sheet stays over the whole window as the window is resized and the scheme changes.
  test('covers the whole window, at both sizes, in both schemes and motions', async () => {
    for (const reducedMotion of MOTIONS) {
      const [[firstWidth, firstHeight]] = SIZES;
      const viewport = { width: firstWidth, height: firstHeight };
      const { page, context } = await openPage(app, { viewport, colorScheme: SCHEMES[0], reducedMotion });
      const dialog = page.getByRole('dialog', { name: /^Brelvane is protecting this / });
      await dialog.waitFor({ timeout: 20000 });
      for (const [width, height] of SIZES) {
        await page.setViewportSize({ width, height });
        for (const colorScheme of SCHEMES) {
          await page.emulateMedia({ colorScheme });
          await assertCoversWindow(page, dialog, `welcome at ${width}×${height}, ${colorScheme}, ${reducedMotion}`);
          if (reducedMotion === 'no-preference') await screenshot(page, `sheet-welcome-${width}x${height}-${colorScheme}`);
        }
      }
      await context.close();
    }
  });
});
