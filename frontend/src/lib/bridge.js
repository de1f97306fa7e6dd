// The one way to the backend: every command goes through the kit's bound call
// main.App.Call(command, argsText), which answers with JSON text or fails with the error's text.
import { setComputerWord } from './word.js';

// The text of a failure, whatever was thrown.
export function errorText(failure) {
  if (failure instanceof Error) return failure.message;
  if (failure && typeof failure.message === 'string') return failure.message;
  return String(failure);
}

// Calls one command. No retry, no time limit, no cache.
export async function callCommand(command, args) {
  const argsText = args === undefined || args === null ? '{}' : JSON.stringify(args);
  let reply;
  try {
    reply = await globalThis.main.App.Call(command, argsText);
  } catch (failure) {
    const error = new Error(errorText(failure));
    // Whether the program could not be reached at all ("stopped", "refused"), as the kit says.
    if (typeof failure?.reach === 'string') error.reach = failure.reach;
    throw error;
  }
  if (typeof reply !== 'string' || reply === '') return undefined;
  return JSON.parse(reply);
}

// One method per command; names and argument keys are the bridge's.
export const api = {
  status: async () => {
    const status = await callCommand('status');
    setComputerWord(status?.computerName);
    return status;
  },
  overview: (hours) => callCommand('overview', { hours }),
  queryLog: (filter) => callCommand('query_log', { filter }),
  domains: (hours, client, search) =>
    callCommand('domains', { hours, client: client || null, search: search || null }),
  // The busiest devices, as a list that carries the count of the devices left out as `more`.
  devices: async (hours) => {
    const reply = await callCommand('devices', { hours });
    return Object.assign(reply?.devices ?? [], { more: reply?.more ?? 0 });
  },
  rules: () => callCommand('rules'),
  setRule: (domain, kind) => callCommand('set_rule', { domain, kind: kind ?? null }),
  lists: () => callCommand('lists'),
  addList: (name, url, category) => callCommand('add_list', { name, url, category }),
  removeList: (id) => callCommand('remove_list', { id }),
  setListEnabled: (id, enabled) => callCommand('set_list_enabled', { id, enabled }),
  refreshLists: () => callCommand('refresh_lists'),
  pause: (minutes) => callCommand('pause', { minutes }),
  resume: () => callCommand('resume'),
  setUpstreams: (values) => callCommand('set_upstreams', { values }),
  clearLog: () => callCommand('clear_log'),
  appTraffic: (hours) => callCommand('app_traffic', { hours }),
  appConnections: (hours, app) => callCommand('app_connections', { hours, app }),
  openPorts: () => callCommand('open_ports'),
  startSiteTest: () => callCommand('start_site_test'),
  siteTestHits: (since) => callCommand('site_test_hits', { since }),
  allowSites: (domains) => callCommand('allow_sites', { domains }),
  alerts: () => callCommand('alerts'),
  dismissAlert: (id) => callCommand('dismiss_alert', { id }),
  allowRequested: (domain) => callCommand('allow_requested', { domain }),
  weekSummary: () => callCommand('week_summary'),
  whereData: (hours) => callCommand('where_data', { hours }),
  setEncrypted: (enabled) => callCommand('set_encrypted', { enabled }),
  installUpdate: () => callCommand('install_update'),
  flag: (name) => callCommand('flag', { name }),
  setFlag: (name) => callCommand('set_flag', { name }),
  startView: () => callCommand('start_view'),
  setProtection: (enabled) => callCommand('set_protection', { enabled }),
  setDeviceName: (key, name) => callCommand('set_device_name', { key, name }),
  removeDevice: (key) => callCommand('remove_device', { key }),
};

// Inside the application window the kit's clipboard is used (the web view's page cannot always
// reach the system clipboard); in a plain browser, the browser's.
function insideAppWindow() {
  return Boolean(globalThis.webkit?.messageHandlers?.external || globalThis.chrome?.webview);
}

export async function copyText(text) {
  const kitClipboard = globalThis.main?.Clipboard?.SetText;
  if (insideAppWindow() && typeof kitClipboard === 'function') {
    await kitClipboard(text);
    return;
  }
  if (!globalThis.navigator?.clipboard) throw new Error('The clipboard isn’t available here');
  await globalThis.navigator.clipboard.writeText(text);
}
