// The site test from Home and the welcome sheet, against the real program on the fake system
// tools, so protection is active as it is after a normal start. Lookups go to the program's DNS
// port with dig. The backend's pause and the test's window run on real time; only the page's
// timers (the countdown, the end of the window) run on Playwright's clock.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { promisify } from 'node:util';
import { call, closeBrowser, openPage, reloadPastWelcome, screenshot, settled, startBrelvane } from './harness.mjs';

after(closeBrowser);

const run = promisify(execFile);

// Blocked by the seeded ads list, blocked by the user's own rule, and not blocked at all.
const LIST_BLOCKED = 'ads.doubleclick.net';
const RULE_BLOCKED = 'tracker.sitetest.example';
const NOT_BLOCKED = 'www.sitetest.example';
// Another name of the same company as LIST_BLOCKED: the pick list shows both in one row.
const SAME_COMPANY = 'stats.doubleclick.net';
// Blocked by the seeded scam and malware list: offered unticked, with a warning.
const SECURITY_BLOCKED = 'scam-login.example';

const SIZES = [
  [1120, 760],
  [820, 560],
];
const SCHEMES = ['light', 'dark'];
// The flows run with normal motion as well as with reduced motion.
const MOTIONS = ['no-preference', 'reduce'];

const literally = (name) => name.replaceAll('.', '\\.');

// One A lookup at the program: whether it came back blocked (0.0.0.0: no block page on test
// ports), with the reply's status for the message of a failed check.
async function lookup(app, name) {
  const args = ['@127.0.0.1', '-p', String(app.dnsPort), '+tries=1', '+time=3', name, 'A'];
  const { stdout } = await run('dig', args);
  const status = stdout.match(/status: (\w+)/)?.[1] ?? 'no reply';
  const blocked = new RegExp(`^${literally(name)}\\.\\s+\\d+\\s+IN\\s+A\\s+0\\.0\\.0\\.0$`, 'm').test(stdout);
  return { status, blocked };
}

async function assertBlocked(app, name, want) {
  const { status, blocked } = await lookup(app, name);
  assert.equal(blocked, want, `${name} should ${want ? '' : 'not '}be blocked (status ${status})`);
}

// Resolves once check() holds, checking every 100 ms for up to 10 s.
async function until(check, what) {
  for (const deadline = Date.now() + 10000; !(await check()); ) {
    if (Date.now() > deadline) assert.fail(`not so within 10 s: ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

// The kind of the user's rule for the name, or undefined.
async function ruleOf(page, domain) {
  return (await call(page, 'rules')).find((rule) => rule.domain === domain)?.kind;
}

// Home with protection active, on Playwright's clock.
async function openHome(app, options = {}) {
  const opened = await openPage(app, { clock: Date.now(), ...options });
  await opened.page.getByRole('heading', { level: 1, name: /is protected$/ }).waitFor({ timeout: 20000 });
  return opened;
}

// Opens the sheet and starts the test: blocking is paused until the test ends. atIntro, when
// given, runs on the first step.
async function startTest(page, atIntro) {
  await page.getByRole('button', { name: 'A site isn’t working' }).click();
  const sheet = page.getByRole('dialog');
  await sheet.getByRole('heading', { name: 'Is a site not working?' }).waitFor();
  await atIntro?.();
  await sheet.getByRole('button', { name: 'Start test' }).click();
  await sheet.getByRole('heading', { name: 'Blocking is off' }).waitFor();
  return sheet;
}

// The rest of the countdown passes at once.
async function endCountdown(page, sheet) {
  await page.clock.runFor(10000);
  await sheet.getByRole('heading', { name: 'Reload the site now' }).waitFor();
}

describe('the site test with protection active', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ seed: ['--welcomed', '--week'], fakeSystem: true });
  });
  after(() => app?.stop());

  for (const reducedMotion of MOTIONS)
  test(`a blocked name used during the test is listed, allowed and blocked again by undo (${reducedMotion})`, async () => {
    const { page, context } = await openHome(app, { reducedMotion });
    assert.deepEqual(app.world().services[0].dns, ['127.0.0.1'], 'the fake system points at the program');
    await call(page, 'set_rule', { domain: RULE_BLOCKED, kind: 'block' });
    await assertBlocked(app, LIST_BLOCKED, true);
    await assertBlocked(app, RULE_BLOCKED, true);
    await assertBlocked(app, SECURITY_BLOCKED, true);

    const sheet = await startTest(page);
    assert.match(await sheet.getByRole('timer').textContent(), /^\d+$/);
    assert.ok((await call(page, 'status')).pausedUntil > Date.now(), 'blocking is paused');
    // The site is reloaded during the countdown: its names go through unblocked.
    for (const name of [LIST_BLOCKED, RULE_BLOCKED, SECURITY_BLOCKED, NOT_BLOCKED]) await assertBlocked(app, name, false);
    await endCountdown(page, sheet);

    await sheet.getByRole('button', { name: 'It works now' }).click();
    await sheet.getByRole('heading', { name: 'Choose what to allow' }).waitFor();
    assert.equal((await call(page, 'status')).pausedUntil, null, 'blocking is back on');
    const hits = sheet.getByRole('listitem');
    assert.equal(await hits.count(), 3, 'only the names that are normally blocked');
    const listHit = sheet.getByRole('checkbox', { name: new RegExp(literally(LIST_BLOCKED)) });
    const ruleHit = sheet.getByRole('checkbox', { name: new RegExp(literally(RULE_BLOCKED)) });
    const securityHit = sheet.getByRole('checkbox', { name: new RegExp(literally(SECURITY_BLOCKED)) });
    assert.equal(await listHit.isChecked(), true);
    assert.equal(await ruleHit.isChecked(), false, 'a name the user blocked is not ticked');
    assert.equal(await securityHit.isChecked(), false, 'a known scam site is never ticked for the user');
    await hits.filter({ hasText: RULE_BLOCKED }).getByText('You blocked this one yourself').waitFor();
    await hits.filter({ hasText: SECURITY_BLOCKED }).getByText('Known scam or malware site').waitFor();
    // The user can still choose it, knowingly; it is unticked again before allowing.
    await sheet.locator('label', { hasText: SECURITY_BLOCKED }).click();
    assert.equal(await securityHit.isChecked(), true);
    await sheet.locator('label', { hasText: SECURITY_BLOCKED }).click();

    await sheet.locator('label', { hasText: RULE_BLOCKED }).click();
    assert.equal(await ruleHit.isChecked(), true);
    await sheet.getByRole('button', { name: 'Allow 2 sites' }).click();
    await sheet.getByRole('heading', { name: 'Allowed 2 sites' }).waitFor();
    assert.equal(await ruleOf(page, LIST_BLOCKED), 'allow');
    assert.equal(await ruleOf(page, RULE_BLOCKED), 'allow');
    await assertBlocked(app, LIST_BLOCKED, false);
    await assertBlocked(app, RULE_BLOCKED, false);
    await assertBlocked(app, SECURITY_BLOCKED, true);
    assert.equal(await ruleOf(page, SECURITY_BLOCKED), undefined, 'the scam site stays blocked');

    await sheet.getByRole('button', { name: 'Undo' }).click();
    await page.locator('.toast').getByText('Blocked them again').waitFor();
    await sheet.waitFor({ state: 'detached' });
    assert.equal(await ruleOf(page, LIST_BLOCKED), undefined, 'the allow rule is gone');
    assert.equal(await ruleOf(page, RULE_BLOCKED), 'block', 'the user’s own block is back');
    await assertBlocked(app, LIST_BLOCKED, true);
    await assertBlocked(app, RULE_BLOCKED, true);
    await context.close();
  });

  for (const reducedMotion of MOTIONS)
  test(`cancelling during the countdown resumes blocking once (${reducedMotion})`, async () => {
    const { page, context } = await openHome(app, { reducedMotion });
    const resumes = [];
    page.on('request', (request) => {
      if (JSON.parse(request.postData() ?? '{}').command === 'resume') resumes.push(request);
    });
    const sheet = await startTest(page);
    await assertBlocked(app, LIST_BLOCKED, false);
    await sheet.getByRole('button', { name: 'Cancel test' }).click();
    await sheet.waitFor({ state: 'detached' });
    await until(async () => (await call(page, 'status')).pausedUntil === null, 'blocking resumed');
    await assertBlocked(app, LIST_BLOCKED, true);
    await page.clock.fastForward(15000);
    assert.equal(resumes.length, 1);
    await context.close();
  });

  test('every step of the sheet at both sizes in both schemes', async () => {
    for (const [width, height] of SIZES) {
      for (const colorScheme of SCHEMES) {
        const { page, context } = await openHome(app, { viewport: { width, height }, colorScheme });
        const shot = async (step) => {
          await page.mouse.move(0, 0);
          await settled(page);
          const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
          assert.equal(overflow, 0, `${step}: no sideways scrolling at ${width}×${height}`);
          await screenshot(page, `site-test-${step}-${width}x${height}-${colorScheme}`);
        };

        // Nothing blocked used: nothing to allow.
        let sheet = await startTest(page, () => shot('intro'));
        await shot('waiting');
        await endCountdown(page, sheet);
        await shot('reload');
        await sheet.getByRole('button', { name: 'It works now' }).click();
        await sheet.getByRole('heading', { name: 'Nothing needed allowing' }).waitFor();
        await shot('nothing');
        await sheet.getByRole('button', { name: 'Done' }).click();

        // Still failing with blocking off.
        sheet = await startTest(page);
        await endCountdown(page, sheet);
        await sheet.getByRole('button', { name: 'It still doesn’t work' }).click();
        await sheet.getByRole('heading', { name: 'Brelvane probably isn’t the cause' }).waitFor();
        await shot('notus');
        await sheet.getByRole('button', { name: 'Done' }).click();

        // Used, allowed and undone, with the window ended on the way. Last, because the page's
        // clock runs ahead of the program's from here on.
        sheet = await startTest(page);
        for (const name of [LIST_BLOCKED, SAME_COMPANY, SECURITY_BLOCKED]) await assertBlocked(app, name, false);
        await endCountdown(page, sheet);
        await page.clock.fastForward(180000);
        await sheet.getByRole('heading', { name: 'The test has ended' }).waitFor();
        await shot('ended');
        // The hits are held back in the page until the step between has been photographed.
        await page.evaluate(() => {
          const call = window.main.App.Call;
          const held = new Promise((resolve) => (window.releaseHits = resolve));
          window.main.App.Call = async (command, args) => {
            if (command === 'site_test_hits') await held;
            return call(command, args);
          };
        });
        await sheet.getByRole('button', { name: 'It worked, show what it used' }).click();
        await sheet.getByRole('heading', { name: 'Checking what the site used' }).waitFor();
        await shot('finding');
        await page.evaluate(() => window.releaseHits());
        await sheet.getByRole('heading', { name: 'Choose what to allow' }).waitFor();
        // A sheet taller than a low window opens at its top, its title in sight, while the
        // primary button has the focus.
        await settled(page);
        assert.equal(await sheet.evaluate((el) => el.scrollTop), 0, `the pick step opens at its top at ${width}×${height}`);
        const title = await sheet.getByRole('heading', { name: 'Choose what to allow' }).boundingBox();
        assert.ok(title.y >= (await sheet.boundingBox()).y && title.y >= 0, 'its title is in sight');
        // One row for the company's two names, and the scam site unticked with its warning.
        assert.equal(await sheet.getByRole('listitem').count(), 2);
        await sheet.getByRole('listitem').filter({ hasText: 'DoubleClick' }).getByText('and 1 more').waitFor();
        await sheet.getByRole('listitem').filter({ hasText: SECURITY_BLOCKED }).getByText('Known scam or malware site').waitFor();
        assert.equal(await sheet.getByRole('button', { name: 'Allow 2 sites' }).evaluate((b) => b === document.activeElement), true);
        await shot('pick');
        await sheet.getByRole('button', { name: 'Allow 2 sites' }).click();
        await sheet.getByRole('heading', { name: 'Allowed 2 sites' }).waitFor();
        assert.equal(await ruleOf(page, SAME_COMPANY), 'allow', 'the row allowed both names');
        assert.equal(await ruleOf(page, SECURITY_BLOCKED), undefined);
        await shot('done');
        await sheet.getByRole('button', { name: 'Undo' }).click();
        await sheet.waitFor({ state: 'detached' });
        await context.close();
      }
    }
  });
});

describe('the first start with protection active', () => {
  let app;
  before(async () => {
    app = await startBrelvane({ fakeSystem: true });
  });
  after(() => app?.stop());

  test('the welcome sheet says what was changed, and turning protection off from it undoes that', async () => {
    for (const [width, height] of SIZES) {
      for (const colorScheme of SCHEMES) {
        const { page, context } = await openPage(app, { viewport: { width, height }, colorScheme });
        const sheet = page.getByRole('dialog', { name: /^Brelvane is protecting this / });
        await sheet.waitFor({ timeout: 20000 });
        await sheet.getByText('Changed this computer’s DNS setting and added itself to your login items').waitFor();
        await sheet.getByRole('button', { name: 'Turn off protection' }).waitFor();
        const gotIt = sheet.getByRole('button', { name: 'Got it' });
        assert.equal(await gotIt.evaluate((button) => button === document.activeElement), true);
        await settled(page);
        await screenshot(page, `welcome-protected-${width}x${height}-${colorScheme}`);
        await context.close();
      }
    }

    // Turning protection off from the sheet puts the system's own settings back, and the sheet
    // is not shown again.
    const { page, context } = await openPage(app);
    const sheet = page.getByRole('dialog', { name: /^Brelvane is protecting this / });
    await sheet.getByRole('button', { name: 'Turn off protection' }).click();
    await sheet.waitFor({ state: 'detached' });
    await page.getByRole('heading', { level: 1, name: /isn’t protected$/ }).waitFor();
    await until(() => app.world().services[0].dns.length === 0, 'the DNS setting is automatic again');
    await reloadPastWelcome(page);
    await page.getByRole('heading', { level: 1, name: /isn’t protected$/ }).waitFor();
    assert.equal(await page.getByRole('dialog').count(), 0);
    await context.close();
  });
});
