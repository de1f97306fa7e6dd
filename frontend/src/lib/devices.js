// How a device of the network is named and addressed in the interface.
import { computerWord } from './word.js';

export function isLoopback(address) {
  return typeof address === 'string' && (address.startsWith('127.') || address === '::1');
}

function isLinkLocalWithMac(device) {
  return typeof device.ip === 'string' && device.ip.startsWith('fe80') && Boolean(device.mac);
}

export function deviceAddress(device) {
  return isLinkLocalWithMac(device) ? device.mac : device.ip;
}

// The key the backend knows a device by: its MAC address when known, else its IP address.
export function deviceKey(device) {
  return device.mac || device.ip;
}

export function deviceDisplayName(device, word = computerWord()) {
  if (device.name) return device.name;
  if (device.isThisComputer) return `This ${word}`;
  if (device.isRouter) return 'Router';
  if (device.hostname) return device.hostname.split('.')[0] || device.hostname;
  if (isLinkLocalWithMac(device)) return `Device ${device.mac.slice(-5)}`;
  return device.ip;
}

// A function from a client address to its label, for the given device rows.
export function clientLabeller(devices, word = computerWord()) {
  return (address) => {
    let device = devices.find((d) => d.ip === address);
    if (!device && isLoopback(address)) device = devices.find((d) => d.isThisComputer);
    return device ? deviceDisplayName(device, word) : address;
  };
}
