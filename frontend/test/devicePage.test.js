import { test } from 'node:test';
import assert from 'node:assert/strict';
import { devicesLead, removeText, renameToSend, shownDevices } from '../src/lib/devicePage.js';

test('a router is listed only when it made queries', () => {
  const rows = [
    { ip: '192.168.1.1', isRouter: true, total: 0 },
    { ip: '192.168.1.2', isRouter: true, total: 4 },
    { ip: '192.168.1.3', isRouter: false, total: 0 },
  ];
  const shown = shownDevices(rows);
  assert.deepEqual(shown.map((r) => r.ip), ['192.168.1.2', '192.168.1.3']);
  assert.equal(devicesLead(shown), '1 of 2 protected. Click a name to rename it');
});

test('rename rules', () => {
  const cases = [
    ['Phone', 'Phone', null],
    ['Phone', '  Phone ', null],
    [null, '', null],
    [null, '   ', null],
    ['Phone', '   ', '   '],
    ['Phone', 'Sam’s phone ', 'Sam’s phone '],
    [null, 'TV', 'TV'],
    ['Phone', '', ''],
  ];
  for (const [current, typed, sent] of cases) assert.equal(renameToSend(current, typed), sent, `${current} → "${typed}"`);
});

test('removing a device in use says how to stop protecting it', () => {
  assert.match(removeText({ total: 3 }), /comes back, so to stop protecting it, set its DNS back to automatic first\.$/);
  assert.match(removeText({ total: 0 }), /it comes back\.$/);
});

test('the local-network notice names a setting only where one exists', async () => {
  const { localNetworkNotice } = await import('../src/lib/devicePage.js');
  const mac = localNetworkNotice('macos');
  assert.equal(
    mac,
    'To see your other devices and get new device alerts, turn on Brelvane in System Settings, under Privacy & Security, then Local Network. Devices you’ve added here appear either way.',
  );
  assert.equal(localNetworkNotice(undefined), mac);
  const linux = localNetworkNotice('linux');
  for (const words of ['System Settings', 'Privacy', 'Local Network', 'turn on Brelvane']) assert.ok(!linux.includes(words), words);
  for (const words of ['nothing to turn on', 'firewall', 'Devices you’ve added here appear either way.']) assert.ok(linux.includes(words), words);
  assert.ok(!/'/.test(linux), 'typographic apostrophes only');
});
