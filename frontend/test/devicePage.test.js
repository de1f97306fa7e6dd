import { test } from 'node:test';
import assert from 'node:assert/strict';
import { deviceProtected, devicesLead, removeText, renameToSend, shownDevices } from '../src/lib/devicePage.js';

test('a router is listed only when it made queries', () => {
  const rows = [
    { ip: '192.168.1.1', isRouter: true, total: 0 },
    { ip: '192.168.1.2', isRouter: true, total: 4 },
    { ip: '192.168.1.3', isRouter: false, total: 0 },
  ];
  const shown = shownDevices(rows);
  assert.deepEqual(shown.map((r) => r.ip), ['192.168.1.2', '192.168.1.3'], 'the named router before an unnamed device');
  assert.equal(devicesLead(shown), '1 of 2 protected. Click a name to rename it');
});

test('devices: this computer first, then by name, whatever order they come in', () => {
  const rows = [
    { ip: '192.168.1.10', name: 'zoe’s tablet', total: 3 },
    { ip: '192.168.1.9', total: 1 },
    { ip: '192.168.1.10', total: 1 },
    { ip: '192.168.1.44', name: 'Attic TV', total: 2 },
    { ip: '192.168.1.5', isThisComputer: true, total: 9 },
    { ip: '192.168.1.10', name: 'Sam’s phone', total: 0 },
  ];
  assert.deepEqual(
    shownDevices(rows).map((r) => r.name ?? r.ip),
    ['192.168.1.5', 'Attic TV', 'Sam’s phone', 'zoe’s tablet', '192.168.1.9', '192.168.1.10'],
  );
});

test('this computer is not protected while protection is off, whatever its count', () => {
  const me = { ip: '192.168.1.5', isThisComputer: true, total: 900 };
  const phone = { ip: '192.168.1.9', total: 4 };
  const cases = [
    [null, true, 'no status yet: the count decides'],
    [{ protection: { active: true } }, true, 'on'],
    [{ protection: { active: false } }, false, 'off'],
  ];
  for (const [status, expected, what] of cases) {
    assert.equal(deviceProtected(me, status), expected, what);
    assert.equal(deviceProtected(phone, status), true, `another device keeps its count: ${what}`);
  }
  assert.equal(devicesLead([me, phone], { protection: { active: false } }), '1 of 2 protected. Click a name to rename it');
  const many = Array.from({ length: 1200 }, (_, i) => ({ ip: `10.0.${i >> 8}.${i & 255}`, total: 1 }));
  assert.equal(devicesLead(many, null), '1,200 of 1,200 protected. Click a name to rename it');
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
