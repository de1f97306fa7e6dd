import { test } from 'node:test';
import assert from 'node:assert/strict';
import { welcomeCopy } from '../src/lib/welcome.js';

const text = (copy) => [copy.title, copy.lead, ...copy.points, copy.after ?? ''].join(' ');

test('the welcome sheet says only what is true of the protection state', () => {
  const cases = [
    // protection, title, offer, words that must appear, words that must not
    [{ supported: true, active: true }, 'Brelvane is protecting this Mac', 'off', ['It’s already working', 'puts your original settings back'], []],
    [{ supported: true, active: false }, 'Brelvane is ready on this Mac', 'on', ['isn’t on yet', 'when you turn it on'], ['already working', 'Changed this']],
    [
      { supported: false, active: false },
      'Brelvane is running on this Mac',
      null,
      ['can’t change this Mac’s DNS settings', 'Answers DNS for devices and apps', 'Keeps 7 days'],
      ['already working', 'Changed this', 'turn it on', 'login items'],
    ],
    [undefined, 'Brelvane is ready on this Mac', 'on', [], ['already working']],
  ];
  for (const [protection, title, offer, present, absent] of cases) {
    const copy = welcomeCopy(protection, 'Mac');
    assert.equal(copy.title, title);
    assert.equal(copy.offer, offer, title);
    for (const words of present) assert.ok(text(copy).includes(words), `${title}: ${words}`);
    for (const words of absent) assert.ok(!text(copy).includes(words), `${title}: not ${words}`);
    assert.ok(!/'/.test(text(copy)), `${title}: typographic apostrophes only`);
  }
});

test('the active sheet names how it starts at log-in on each platform', () => {
  const active = { supported: true, active: true };
  const point = (platform) => welcomeCopy(active, 'computer', platform).points[1];
  assert.equal(
    point('macos'),
    'Changed this computer’s DNS setting and added itself to your login items, so it keeps working after a restart.',
  );
  assert.equal(point(undefined), point('macos'), 'an unknown platform keeps the macOS words');
  assert.equal(
    point('linux'),
    'Changed this computer’s DNS setting and set itself to start when you log in, so it keeps working after a restart.',
  );
});
