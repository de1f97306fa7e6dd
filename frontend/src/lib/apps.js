// The Apps page's words: what a port is for, which rows show, and the note on a connection.

const PORT_PURPOSES = new Map([
  [443, 'Secure web'],
  [80, 'Web, not encrypted'],
  [53, 'Domain lookups'],
  [853, 'Encrypted lookups'],
  [22, 'Remote login'],
  [25, 'Sending mail'],
  [465, 'Sending mail'],
  [587, 'Sending mail'],
  [143, 'Receiving mail'],
  [993, 'Receiving mail'],
  [5223, 'Push notifications'],
  [5228, 'Push notifications'],
  [3478, 'Calls'],
  [3479, 'Calls'],
  [19302, 'Calls'],
]);

export function portPurpose(port, protocol) {
  const known = PORT_PURPOSES.get(port);
  if (known) return known;
  return protocol === 'UDP' ? 'Other, fast data' : 'Other';
}

// What a listening port is for: Brelvane's own port 80 serves the block page, and its DNS port
// (dnsPort, the status's "port") answers lookups, whatever its number.
export function openPortPurpose(item, dnsPort) {
  if (item.app === 'Brelvane' && item.port === 80) return 'Shows the blocked page';
  if (item.app === 'Brelvane' && typeof dnsPort === 'number' && item.port === dnsPort) return 'Domain lookups';
  return portPurpose(item.port, 'TCP');
}

// The rows shown with or without system services, how many are hidden, and their sums.
export function shownApps(rows, showSystem) {
  const shown = showSystem ? rows : rows.filter((row) => !row.isSystem);
  return {
    shown,
    hidden: rows.length - shown.length,
    sent: shown.reduce((sum, row) => sum + (row.sent ?? 0), 0),
    received: shown.reduce((sum, row) => sum + (row.received ?? 0), 0),
  };
}

// The note under a connection's place: incoming, and whether the other end is on this network.
export function connectionNote(row) {
  if (row.incoming) return row.onNetwork ? 'Incoming connection from your network' : 'Incoming connection';
  if (row.onNetwork) return 'On your network';
  return '';
}

export function connectionKey(row) {
  return `${row.host || row.ip}|${row.port}|${row.proto}|${row.incoming ? 'in' : 'out'}`;
}
