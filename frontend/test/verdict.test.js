import { test } from 'node:test';
import assert from 'node:assert/strict';
import { nameLabels, ruleActionFor, splitDomain, verdictText, verdictTitle } from '../src/lib/verdict.js';

test('splitDomain dims the part below the base only when the name ends with it', () => {
  assert.deepEqual(splitDomain('a.b.c.d', 'c.d'), { sub: 'a.b.', base: 'c.d' });
  assert.deepEqual(splitDomain('c.d', 'c.d'), { sub: '', base: 'c.d' });
  assert.deepEqual(splitDomain('ads.example.com', 'other.org'), { sub: '', base: 'ads.example.com' });
  assert.deepEqual(splitDomain('ads.example.com', ''), { sub: '', base: 'ads.example.com' });
});

test('verdictText and its tooltip', () => {
  const cases = [
    [{ state: 'blocked-by-list', source: 'Ads' }, 'Blocked', true, 'Blocked by the Ads filter'],
    [{ state: 'blocked-by-list', source: '' }, 'Blocked', true, 'given'],
    [{ state: 'blocked-by-rule', source: 'example.com' }, 'Blocked by you', true, 'given'],
    [{ state: 'allowed', source: 'example.com' }, 'Allowed by you', false, 'given'],
    [{ state: 'pass' }, 'Allowed', false, 'given'],
  ];
  for (const [verdict, text, blocked, title] of cases) {
    assert.deepEqual(verdictText(verdict), { text, blocked }, verdict.state);
    assert.equal(verdictTitle(verdict, 'given'), title, verdict.state);
  }
  assert.equal(verdictTitle({ state: 'blocked-by-list', source: '' }), undefined);
});

test('the rule action follows the current verdict', () => {
  // A rule on the parent blocks the name: Unblock removes the parent's rule and names it.
  assert.deepEqual(ruleActionFor('ads.example.com', 'example.com', { state: 'blocked-by-rule', source: 'example.com' }), {
    label: 'Unblock',
    choices: [{ domain: 'example.com', kind: null, message: 'Unblocked example.com', previous: 'block' }],
  });
  assert.deepEqual(ruleActionFor('t.co', 't.co', { state: 'blocked-by-list', source: 'Ads' }).choices, [
    { domain: 't.co', kind: 'allow', message: 'Allowed t.co', previous: null },
  ]);
  const undo = ruleActionFor('a.x.com', 'x.com', { state: 'allowed', source: 'x.com' });
  assert.equal(undo.label, 'Undo');
  assert.deepEqual(undo.choices[0], {
    domain: 'x.com',
    kind: null,
    message: 'Removed the allow rule for x.com',
    previous: 'allow',
  });
  assert.equal(ruleActionFor('x.com', 'x.com', { state: 'pass' }).menu, undefined);
  const menu = ruleActionFor('cdn.x.com', 'x.com', { state: 'pass' });
  assert.equal(menu.menu, true);
  assert.deepEqual(
    menu.choices.map((c) => [c.text, c.domain, c.message]),
    [
      ['Only cdn.x.com', 'cdn.x.com', 'Blocked cdn.x.com'],
      ['All of x.com', 'x.com', 'Blocked x.com'],
    ],
  );
});

test('nameLabels cuts a name after each dot, keeping every label whole', () => {
  const cases = [
    ['a.b.c.d', ['a.', 'b.', 'c.', 'd']],
    ['a.b.', ['a.', 'b.']],
    ['very-long-label.example', ['very-long-label.', 'example']],
    ['localhost', ['localhost']],
    ['', []],
    [null, []],
  ];
  for (const [name, labels] of cases) assert.deepEqual(nameLabels(name), labels, String(name));
});
