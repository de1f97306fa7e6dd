import { test } from 'node:test';
import assert from 'node:assert/strict';
import { connectionNote, openPortPurpose, portPurpose, shownApps } from '../src/lib/apps.js';

test('portPurpose', () => {
  const cases = [
    [443, 'TCP', 'Secure web'],
    [80, 'TCP', 'Web, not encrypted'],
    [53, 'UDP', 'Domain lookups'],
    [853, 'TCP', 'Encrypted lookups'],
    [22, 'TCP', 'Remote login'],
    [465, 'TCP', 'Sending mail'],
    [587, 'TCP', 'Sending mail'],
    [993, 'TCP', 'Receiving mail'],
    [5228, 'TCP', 'Push notifications'],
    [3478, 'UDP', 'Calls'],
    [19302, 'UDP', 'Calls'],
    [5000, 'UDP', 'Other, fast data'],
    [5000, 'TCP', 'Other'],
  ];
  for (const [port, proto, text] of cases) assert.equal(portPurpose(port, proto), text, `${port} ${proto}`);
  assert.equal(openPortPurpose({ app: 'Brelvane', port: 80 }), 'Shows the blocked page');
  assert.equal(openPortPurpose({ app: 'Brelvane', port: 8080 }), 'Other');
  assert.equal(openPortPurpose({ app: 'nginx', port: 80 }), 'Web, not encrypted');
  // Brelvane's own DNS port is named as such off 53 too; another app's same port is not.
  assert.equal(openPortPurpose({ app: 'Brelvane', port: 5553 }, 5553), 'Domain lookups');
  assert.equal(openPortPurpose({ app: 'Spotify', port: 5553 }, 5553), 'Other');
  assert.equal(openPortPurpose({ app: 'Brelvane', port: 5553 }, undefined), 'Other');
});

test('system services are left out and counted', () => {
  const rows = [
    { app: 'Safari', isSystem: false, sent: 10, received: 100 },
    { app: 'mDNSResponder', isSystem: true, sent: 1, received: 2 },
  ];
  assert.deepEqual(shownApps(rows, false), { shown: [rows[0]], hidden: 1, sent: 10, received: 100 });
  assert.deepEqual(shownApps(rows, true), { shown: rows, hidden: 0, sent: 11, received: 102 });
  assert.deepEqual(shownApps([rows[1]], false), { shown: [], hidden: 1, sent: 0, received: 0 });
});

test('connection notes', () => {
  assert.equal(connectionNote({ incoming: true, onNetwork: true }), 'Incoming connection from your network');
  assert.equal(connectionNote({ incoming: true, onNetwork: false }), 'Incoming connection');
  assert.equal(connectionNote({ incoming: false, onNetwork: true }), 'On your network');
  assert.equal(connectionNote({ incoming: false, onNetwork: false }), '');
});
