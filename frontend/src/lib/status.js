// What the status reply means for the rail's status line and the still-connected notice.
import { formatCount } from './format.js';

// How long the status may keep failing before the page says that Brelvane isn't running: a
// failed poll or two during a quick restart is not announced, a stopped program is within a few
// seconds. While it fails the status is asked for every RETRY_MS, so the page is back within a
// second of the program.
export const GONE_AFTER_MS = 3000;
export const RETRY_MS = 1000;
export const STATUS_MS = 3000;

export const REACHABLE = { failingSince: null, reason: null, gone: null };

// The next reach state after one status load. outcome: {ok: true} or {ok: false, reach} with the
// kit's reason ("stopped", "refused"; anything else counts as stopped). gone: null while the
// program answers or has failed for less than GONE_AFTER_MS, else the reason.
export function nextReach(reach, outcome, now) {
  if (outcome.ok) return REACHABLE;
  const failingSince = reach.failingSince ?? now;
  const reason = outcome.reach === 'refused' ? 'refused' : 'stopped';
  return { failingSince, reason, gone: now - failingSince >= GONE_AFTER_MS ? reason : null };
}

// The words for a program that cannot be reached: the rail's line, Home's headline and lead,
// and the notice on the other pages. gone: "stopped" or "refused".
export function goneWords(gone) {
  if (gone === 'refused') {
    return {
      line: 'Not connected',
      headline: 'This page can’t reach Brelvane',
      lead: 'Brelvane is running with a new address. Open the address it printed when it started',
      notice: 'This page can’t reach Brelvane. Open the address it printed when it started.',
    };
  }
  return {
    line: 'Not running',
    headline: 'Brelvane isn’t running',
    lead: 'Nothing is being blocked. This page connects again by itself when Brelvane opens',
    notice: 'Brelvane isn’t running, so what you see here may be out of date. This page connects again by itself when Brelvane opens.',
  };
}

// gone: as nextReach gives it; a program that cannot be reached is never shown as protecting.
export function railStatus(status, gone = null) {
  if (gone) return { text: goneWords(gone).line, on: false };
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
  const who = apps.length === 1 ? apps[0] : `${formatCount(apps.length)} apps`;
  const where = hosts.length === 1 ? hosts[0] : `${formatCount(hosts.length)} blocked sites`;
  const quit = apps.length === 1 ? apps[0] : 'those apps';
  return `${who} connected to ${where} before it was blocked, so it may keep working. Quit and reopen ${quit} to block it.`;
}

// What a full disk means for the user, from the status's "diskFull" (null while writes succeed,
// else {full, file, error}), or else that the history cannot be kept, from its "historyCrowded"
// (null, or {crowded, file, text} while Brelvane's other records leave the history no room on
// this disk): null while nothing is wrong.
export function diskFullWords(diskFull, historyCrowded = null) {
  const fileOf = (state) => (typeof state.file === 'string' ? state.file : '');
  if (diskFull?.full) {
    return {
      text: 'This computer’s disk is full, so Brelvane can’t save new activity. Free some space on the disk and saving starts again by itself. Protection goes on, and nothing needs doing in Brelvane.',
      file: fileOf(diskFull),
    };
  }
  if (historyCrowded?.crowded && typeof historyCrowded.text === 'string' && historyCrowded.text !== '') {
    return { text: historyCrowded.text, file: fileOf(historyCrowded) };
  }
  return null;
}
