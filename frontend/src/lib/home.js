// The Home page's words and chart geometry: the banner, the overview and week sentences, the
// dot heights of the activity chart and where its tooltip anchors.
import { formatBytes, formatClock, formatCount, formatWeekday } from './format.js';

// While no block list has loaded (a first start offline, say), protection is on but nothing is
// blocked: the notice under the banner says so until the first list arrives. null otherwise,
// and while the program is not listening or protection is off (the banner speaks then).
export function nothingToBlockNotice(status) {
  if (!status?.listening || !status.protection?.active) return null;
  if (Number(status.blocklistDomains) > 0) return null;
  if (status.listsRefreshing) return 'Downloading the block lists. Sites are blocked once the first one arrives.';
  return 'No block list has downloaded yet, so no site is blocked. Brelvane tries again by itself once this computer is online. Settings, under Block lists, shows what went wrong.';
}

// The banner: headline, lead (null lets the overview sentence stand in) and the one action
// ("enable", "resume", "protected" for the site test and pause, or null).
export function homeBanner(status, word, clock = formatClock) {
  if (!status) return { headline: '', lead: null, action: null };
  const protection = status.protection ?? {};
  // "listening" is null until the DNS service has first tried its port.
  if (status.listening === null || status.listening === undefined) {
    return { headline: 'Starting Brelvane', lead: null, action: null };
  }
  if (!status.listening) {
    return { headline: 'Brelvane can’t start', lead: status.bindError || 'Restart Brelvane to try again.', action: null };
  }
  if (protection.busy) {
    return {
      headline: 'Setting up protection',
      lead: 'Approve the request if your computer asks for permission',
      action: null,
    };
  }
  if (!protection.active) {
    return {
      headline: `This ${word} isn’t protected`,
      lead: protection.error || `Brelvane isn’t blocking ads and trackers on this ${word}`,
      action: protection.supported ? 'enable' : null,
    };
  }
  if (status.pausedUntil !== null && status.pausedUntil !== undefined) {
    return {
      headline: 'Protection is paused',
      lead: `Blocking starts again at ${clock(status.pausedUntil)}`,
      action: 'resume',
    };
  }
  return { headline: `This ${word} is protected`, lead: null, action: 'protected' };
}

export function overviewSentence(overview, phrase) {
  if (!overview) return null;
  if (!(overview.blocked > 0)) return 'Use the web as usual. Blocked ads and trackers will show up here';
  let text = `${formatCount(overview.blocked)} ads and trackers blocked ${phrase}`;
  if (overview.securityBlocked > 0) {
    text += `, including ${formatCount(overview.securityBlocked)} scam or malware attempts`;
  }
  return text;
}

// The week's sentences, in order; the last one ends with the "See where" link when it names
// countries ({text, seeWhere}).
export function weekSentences(week) {
  const lines = [];
  let first = `Brelvane blocked ${formatCount(week.blocked)} of ${formatCount(week.total)} requests`;
  if (week.topCompanies?.length > 0) first += `, mostly from ${week.topCompanies[0].name}`;
  lines.push({ text: `${first}.` });
  if (week.securitySites > 0) {
    const n = week.securitySites;
    lines.push({ text: `It stopped ${formatCount(n)} known scam or malware ${n === 1 ? 'site' : 'sites'}.` });
  }
  if (week.busiestApp) {
    const app = week.busiestApp;
    lines.push({
      text: `${app.app} was your busiest app, sending ${formatBytes(app.sent)} and receiving ${formatBytes(app.received)}.`,
    });
  }
  if (week.countries > 0) {
    const n = week.countries;
    lines.push({ text: `Your data reached servers in ${formatCount(n)} ${n === 1 ? 'country' : 'countries'}.`, seeWhere: true });
  }
  return lines;
}

export const MESH_ROWS = 12;
export const MESH_CELL = 16;

// Dot heights of each column: h dots in all, the top b of them blocked.
export function meshHeights(buckets) {
  const max = Math.max(1, ...buckets.map((b) => b.allowed + b.blocked));
  return buckets.map((bucket) => {
    const n = bucket.allowed + bucket.blocked;
    const h = n === 0 ? 0 : Math.max(1, Math.round((n / max) * MESH_ROWS));
    const b = bucket.blocked === 0 ? 0 : Math.min(h, Math.max(1, Math.round((bucket.blocked / n) * h)));
    return { h, b };
  });
}

// The tooltip's anchor for column i of n: its right edge past three quarters of the width, its
// left edge before one quarter, else its centre.
export function tooltipAnchor(i, n) {
  const at = (i + 0.5) / n;
  if (at > 0.75) return 'right';
  if (at < 0.25) return 'left';
  return 'center';
}

export function bucketTime(ts, hours) {
  return hours > 24 ? `${formatWeekday(ts)}, ${formatClock(ts)}` : formatClock(ts);
}
