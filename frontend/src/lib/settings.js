// The Settings page's rules: the list categories, the shortened list address, the DNS servers
// text, and the sentences that depend on the lists.
import { formatAgo, formatSites } from './format.js';

export const CATEGORIES = [
  { key: 'ads', label: 'Ads and trackers', note: 'Ads, tracking and analytics' },
  { key: 'security', label: 'Scam and malware sites', note: 'Known phishing, scam and malware sites' },
  { key: 'adult', label: 'Adult sites', note: 'Pornography' },
  { key: 'gambling', label: 'Gambling sites', note: 'Betting and casino sites' },
  { key: 'social', label: 'Social media', note: 'Facebook, Instagram, TikTok and others, for every app on this computer' },
];

// A list whose category is not one of ours counts as ads.
export function categoryOf(list) {
  return CATEGORIES.some((c) => c.key === list.category) ? list.category : 'ads';
}

export function categoryLabel(key) {
  return (CATEGORIES.find((c) => c.key === key) ?? CATEGORIES[0]).label;
}

export function presentCategories(lists) {
  return CATEGORIES.filter((c) => lists.some((list) => categoryOf(list) === c.key)).map((c) => c.key);
}

export function listsOf(lists, key) {
  return lists.filter((list) => categoryOf(list) === key);
}

// A number of sites, as a list row and a category note show it.
export const siteCount = formatSites;

// The note under a category's check box, with the number of sites while it is on.
export function categoryNote(category, lists) {
  const own = listsOf(lists, category.key).filter((list) => list.enabled);
  const sites = own.reduce((sum, list) => sum + (Number(list.domains) || 0), 0);
  return own.length > 0 && sites > 0 ? `${category.note}. ${siteCount(sites)}` : category.note;
}

// The line under an enabled category none of whose lists has loaded: it blocks nothing yet.
// {text, error} or null. refreshing: the status's "listsRefreshing".
export function categoryProblem(category, lists, refreshing = false) {
  const own = listsOf(lists, category.key).filter((list) => list.enabled);
  if (own.length === 0 || own.some((list) => Number(list.domains) > 0)) return null;
  if (refreshing) return { text: 'Downloading its lists. Nothing in it is blocked until one arrives', error: false };
  if (own.some((list) => list.error)) {
    return { text: 'Its lists couldn’t be downloaded, so nothing in it is blocked yet. Brelvane tries again later', error: true };
  }
  return { text: 'Its lists haven’t downloaded yet, so nothing in it is blocked yet', error: false };
}

export function listsLead(lists, now = Date.now()) {
  const latest = Math.max(0, ...lists.map((list) => Number(list.updatedAt) || 0));
  const when = latest > 0 ? `Updated ${formatAgo(latest, now)}, then every 3 days` : 'Lists update every 3 days';
  return `Where each category gets its sites. ${when}`;
}

export function removeListText(list, lists) {
  const key = categoryOf(list);
  const only = listsOf(lists, key).length === 1;
  const disappears = only ? `, and ${categoryLabel(key)} disappears from What to block` : '';
  return `Brelvane stops using this list${disappears}. It isn’t added back by itself, so use Copy address on its row first if you might want it again`;
}

// A list address short enough for a row: the host and the file, with "…" for the folders between.
export function shortListUrl(address) {
  let url;
  try {
    url = new URL(address);
  } catch {
    return address;
  }
  const segments = url.pathname.split('/').filter(Boolean);
  let file = segments.pop();
  if (file === undefined) return url.host;
  if (!file.includes('.') && segments.length > 0) file = `${segments.pop()}/${file}`;
  return segments.length > 0 ? `${url.host}/…/${file}` : `${url.host}/${file}`;
}

// The DNS servers text split at every run of commas and white space; empty pieces at the ends
// are kept, the backend skips them.
export function splitUpstreams(text) {
  return text.split(/[\s,]+/);
}

// What a list's download error means for the user. The program reports the downloader's own
// words ("Could not download the list: Could not resolve host: …"); those it knows are said
// plainly, anything else is shown as it came.
const LIST_ERRORS = [
  [/resolve host|resolve proxy/i, 'The list’s address could not be reached. Check the address, or try again when you’re online'],
  [/^Download interrupted|empty reply|recv failure|reset by peer|partial file/i, 'The download broke off. Try again later'],
  [/connect|refused|unreachable|no route/i, 'The list’s server could not be reached. Try again later'],
  [/timed out|timeout/i, 'The list’s server took too long to answer. Try again later'],
  [/SSL|TLS|certificate/i, 'The list’s server couldn’t prove who it is, so nothing was downloaded'],
];

export function listErrorText(error) {
  if (typeof error !== 'string' || error === '') return '';
  const status = error.match(/HTTP status (\d+)/);
  if (status) {
    const code = Number(status[1]);
    return code === 404 || code === 410
      ? `The list’s server has no list at this address (HTTP ${code})`
      : `The list’s server refused the download (HTTP ${code})`;
  }
  for (const [pattern, text] of LIST_ERRORS) if (pattern.test(error)) return text;
  return error;
}

// The toast after a list was added. A list added to a category that is off stays off with it, and
// lists that are off are never downloaded, so the toast says so rather than leaving the user to
// wait for a download that does not come.
export function addedListToast(label, added) {
  if (added?.error) return { text: `Added the list to ${label}, but it couldn’t be downloaded. ${listErrorText(added.error)}`, error: true };
  if (added && added.enabled === false) {
    return { text: `Added the list to ${label}, which is off. It downloads when you turn ${label} on under What to block` };
  }
  return { text: `Added the list to ${label}` };
}

// The note on the row of a list the user added while it is off and was never downloaded, or null.
// Built-in lists of a category that is off are expected to wait; the group's mark says Off.
export function listOffNote(list) {
  if (list.builtIn || list.enabled || list.error || Number(list.updatedAt) > 0) return null;
  return `Off, so not downloaded yet. It downloads when ${categoryLabel(categoryOf(list))} is turned on`;
}
