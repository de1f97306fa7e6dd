import { test } from 'node:test';
import assert from 'node:assert/strict';
import { clientLabeller, deviceAddress, deviceDisplayName } from '../src/lib/devices.js';

const base = { ip: '192.168.1.20', mac: null, name: null, hostname: null, isThisComputer: false, isRouter: false };

test('deviceDisplayName takes the first name that applies', () => {
  const cases = [
    [{ name: 'Kitchen tablet', isThisComputer: true, hostname: 'x.lan' }, 'Kitchen tablet'],
    [{ isThisComputer: true, isRouter: true }, 'This Mac mini'],
    [{ isRouter: true, hostname: 'gw.lan' }, 'Router'],
    [{ hostname: 'pixel-7.home.arpa' }, 'pixel-7'],
    [{ ip: 'fe80::1c2d', mac: 'aa:bb:cc:dd:ee:ff' }, 'Device ee:ff'],
    [{ ip: 'fe80::1c2d' }, 'fe80::1c2d'],
    [{}, '192.168.1.20'],
  ];
  for (const [fields, name] of cases) assert.equal(deviceDisplayName({ ...base, ...fields }, 'Mac mini'), name);
});

test('deviceAddress shows the MAC only for a link-local address', () => {
  assert.equal(deviceAddress({ ...base, ip: 'fe80::1', mac: 'aa:bb:cc:dd:ee:ff' }), 'aa:bb:cc:dd:ee:ff');
  assert.equal(deviceAddress({ ...base, mac: 'aa:bb:cc:dd:ee:ff' }), '192.168.1.20');
});

test('clientLabel finds the device by address, loopback as this computer', () => {
  const devices = [
    { ...base, ip: '192.168.1.5', isThisComputer: true },
    { ...base, ip: '192.168.1.9', name: 'Phone' },
  ];
  const label = clientLabeller(devices, 'computer');
  assert.equal(label('192.168.1.9'), 'Phone');
  assert.equal(label('127.0.0.1'), 'This computer');
  assert.equal(label('::1'), 'This computer');
  assert.equal(label('192.168.1.77'), '192.168.1.77');
  assert.equal(clientLabeller([], 'computer')('127.0.0.1'), '127.0.0.1');
});
