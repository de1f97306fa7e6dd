// The Devices page's rules: which rows show, the sentences, and when a rename is sent.
import { deviceDisplayName } from './devices.js';
import { formatCount } from './format.js';

// Every device that made queries, and every device that is not the router: this computer first,
// then the devices with a name in name order, then the unnamed ones (shown as "Unnamed device")
// by address, so a row stays where the user last saw it whatever order the backend sends.
export function shownDevices(rows) {
  const name = (row) => deviceDisplayName(row);
  const unnamed = (row) => Number(name(row) === row.ip);
  const byText = (a, b) => String(a).localeCompare(String(b), undefined, { numeric: true, sensitivity: 'base' });
  return rows
    .filter((row) => row.total > 0 || !row.isRouter)
    .sort(
      (a, b) =>
        Number(Boolean(b.isThisComputer)) - Number(Boolean(a.isThisComputer)) ||
        unnamed(a) - unnamed(b) ||
        byText(name(a), name(b)) ||
        byText(a.ip, b.ip),
    );
}

// A device is protected when its lookups come here. This computer's own count also holds the
// queries from before protection was turned off, so while protection is off (status known and
// not active) this computer is not protected, whatever its count says.
export function deviceProtected(device, status) {
  if (device.isThisComputer && status?.protection && !status.protection.active) return false;
  return device.total > 0;
}

export function devicesLead(rows, status) {
  const protectedCount = rows.filter((row) => deviceProtected(row, status)).length;
  return `${formatCount(protectedCount)} of ${formatCount(rows.length)} protected. Click a name to rename it`;
}

// The text to send for a rename, or null when nothing changes. The text goes as typed; the
// backend trims it and removes the name when nothing is left.
export function renameToSend(currentName, typed) {
  return typed.trim() === (currentName ?? '') ? null : typed;
}

// The rename button's tooltip. A long name is cut on the row, so the tooltip carries it whole.
export const NAME_CUT_FROM = 25;
export function renameTitle(name) {
  return typeof name === 'string' && name.length >= NAME_CUT_FROM ? `${name}\nRename this device` : 'Rename this device';
}

export function removeText(device) {
  const still = device.total > 0 ? ', so to stop protecting it, set its DNS back to automatic first' : '';
  return `It leaves this list and its name is forgotten. Its history stays in Activity. If it uses Brelvane again, it comes back${still}.`;
}

// The notice shown while at most one device is known. macOS asks for a permission before other
// devices can be seen; Linux has no such setting, only a firewall that may hide them.
export function localNetworkNotice(platform) {
  if (platform === 'linux') {
    return 'Other devices show up here once this computer sees them on your network, so there’s nothing to turn on. A firewall on this computer that blocks your local network can keep them hidden. Devices you’ve added here appear either way.';
  }
  return 'To see your other devices and get new device alerts, turn on Brelvane in System Settings, under Privacy & Security, then Local Network. Devices you’ve added here appear either way.';
}

// Phones, tablets and routers ask a DNS server on port 53 only. On another port (a user's
// 5553) the steps that point them here would leave them without lookups, so the page says
// this instead of giving them. port: the status's "port"; unknown counts as 53.
export function otherPortAdvice(port) {
  if (typeof port !== 'number' || port === 53) return null;
  return `Phones, tablets and routers can only use a DNS server on port 53, and Brelvane answers on port ${port} on this computer. A device set to this computer’s address now would lose its internet. Once an administrator lets Brelvane use port 53 and you quit and reopen Brelvane, the steps to add a device show here.`;
}
