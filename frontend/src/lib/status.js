// What the status reply means for the rail's status line and the still-connected notice.

export function railStatus(status) {
  if (!status) return { text: '', on: false };
  const listening = Boolean(status.listening);
  const active = Boolean(status.protection?.active);
  const paused = status.pausedUntil !== null && status.pausedUntil !== undefined;
  let text;
  if (status.protection?.busy) text = 'Starting';
  else if (listening && active && paused) text = 'Paused';
  else if (listening && active) text = 'Protected';
  else text = 'Not protected';
  return { text, on: listening && active && !paused };
}

// The welcome sheet says what start-up protection changed, so it opens only once that is known:
// a status has arrived and protection is not being set up.
export function welcomeCanOpen(status) {
  return Boolean(status) && !status.protection?.busy;
}

function distinct(values) {
  return [...new Set(values)];
}

// One sentence about apps still connected to names that are blocked now.
export function stillConnectedSentence(list) {
  if (!list || list.length === 0) return '';
  const apps = distinct(list.map((item) => item.app));
  const hosts = distinct(list.map((item) => item.host));
  const who = apps.length === 1 ? apps[0] : `${apps.length} apps`;
  const where = hosts.length === 1 ? hosts[0] : `${hosts.length} blocked sites`;
  const quit = apps.length === 1 ? apps[0] : 'those apps';
  return `${who} connected to ${where} before it was blocked, so it may keep working. Quit and reopen ${quit} to block it.`;
}
