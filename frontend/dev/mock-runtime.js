// A stand-in for the kit's page runtime, for looking at the interface without the program:
// main.App.Call answers from made-up data. Served only by dev/serve-mock.mjs, never shipped.
(function () {
  const now = Date.now();
  const hour = 3600000;
  const params = new URLSearchParams(window.location.search);
  const state = {
    paused: null,
    rules: {},
    names: {},
    removed: new Set(),
    busy: params.has('busy'),
    active: !params.has('off'),
    listening: !params.has('down'),
  };
  const company = (name, owner, purpose) => ({ name, owner, purpose });
  const devices = () =>
    [
      { ip: '192.168.1.10', mac: 'aa:bb:cc:00:00:10', name: null, hostname: null, total: 18230, blocked: 4120, lastSeen: now - 5000, isThisComputer: true, isRouter: false },
      { ip: '192.168.1.23', mac: 'aa:bb:cc:00:00:23', name: 'Sam’s phone', hostname: 'pixel-7.lan', total: 5120, blocked: 1302, lastSeen: now - 60000, isThisComputer: false, isRouter: false },
      { ip: '192.168.1.31', mac: 'aa:bb:cc:00:00:31', name: null, hostname: 'living-room-tv.lan', total: 2210, blocked: 1710, lastSeen: now - 7 * 60000, isThisComputer: false, isRouter: false },
      { ip: 'fe80::1a2b:3c4d', mac: 'aa:bb:cc:dd:ee:ff', name: null, hostname: null, total: 0, blocked: 0, lastSeen: now - 3 * 86400000, isThisComputer: false, isRouter: false },
      { ip: '192.168.1.44', mac: null, name: null, hostname: null, total: 0, blocked: 0, lastSeen: null, isThisComputer: false, isRouter: false },
      { ip: '192.168.1.1', mac: 'aa:bb:cc:00:00:01', name: null, hostname: 'router.lan', total: 0, blocked: 0, lastSeen: null, isThisComputer: false, isRouter: true },
    ]
      .map((d) => (params.has('longname') && d.ip === '192.168.1.23' ? { ...d, name: 'Sam’s phone in the living room upstairs, next to the big window' } : d))
      .filter((d) => !state.removed.has(d.mac || d.ip))
      .map((d) => ({ ...d, name: state.names[d.mac || d.ip] ?? d.name }));
  const verdictOf = (domain, listed) => {
    for (const [name, kind] of Object.entries(state.rules)) {
      if (domain === name || domain.endsWith('.' + name)) {
        return kind === 'allow' ? { state: 'allowed', source: name } : { state: 'blocked-by-rule', source: name };
      }
    }
    return listed ? { state: 'blocked-by-list', source: listed } : { state: 'pass' };
  };
  const sites = [
    ['securepubads.g.doubleclick.net', 'doubleclick.net', company('DoubleClick', 'Google', 'Advertising'), 'Ads', 4210],
    ['graph.facebook.com', 'facebook.com', company('Facebook', 'Meta', 'Social network'), null, 2315],
    ['www.apple.com', 'apple.com', company('Apple', null, 'Software and devices'), null, 1980],
    ['app-measurement.com', 'app-measurement.com', company('Google Analytics', 'Google', 'Analytics'), 'Trackers', 1720],
    ['a.very.long.sub.domain.of.some-quite-long-cdn-hostname-example.net', 'some-quite-long-cdn-hostname-example.net', null, null, 930],
    ['telemetry.example-tv.com', 'example-tv.com', null, 'Trackers', 870],
    ['github.com', 'github.com', company('GitHub', 'Microsoft', 'Software development'), null, 610],
    ['scam-login.example', 'scam-login.example', null, 'Security', 3],
  ];
  const timeline = (hours) => {
    const span = (hours * hour) / 48;
    return Array.from({ length: 48 }, (_, i) => {
      const wave = Math.max(0, Math.sin(i / 5) * 0.5 + 0.6 + (i % 7) / 20);
      const total = i < 3 ? 0 : Math.round(wave * 240);
      const blocked = Math.round(total * (0.15 + (i % 5) / 20));
      return { ts: now - hours * hour + i * span, allowed: total - blocked, blocked };
    });
  };
  const alerts = [
    { id: 3, ts: now - 4 * 60000, kind: 'request', title: 'Sam’s phone asked to unblock a site', detail: 'shop.example.com', domain: 'shop.example.com' },
    { id: 2, ts: now - 2 * hour, kind: 'new_app', title: 'New app connected', detail: 'Spotify connected to the internet for the first time', domain: '' },
    { id: 1, ts: now - 30 * hour, kind: 'update', title: 'Brelvane 0.2 is available', detail: 'Faster lists and a new block page', domain: '' },
  ];
  // ?flood: 90 unblock requests from 30 addresses, as the alert gate keeps them (30 rows and the
  // hour's summary).
  if (params.has('flood')) {
    alerts.unshift({ id: 500, ts: now - 60000, kind: 'request', title: '60 more requests to unblock sites this hour', detail: 'Devices on your network asked more often than Brelvane shows in an hour. Open a blocked site on this computer to unblock it', domain: null });
    for (let i = 0; i < 30; i++) {
      alerts.unshift({ id: 400 + i, ts: now - (i + 2) * 60000, kind: 'request', title: `192.168.1.${100 + i} asked to unblock site${i}.example`, detail: `site${i}.example was requested from 192.168.1.${100 + i}`, domain: `site${i}.example` });
    }
  }
  const liveAlerts = () => alerts.filter((a) => !state.removed.has('alert' + a.id));
  const apps = [
    { app: 'Safari', isSystem: false, sent: 48_200_000, received: 912_000_000, places: 184, lastSeen: now - 20000 },
    { app: 'Spotify', isSystem: false, sent: 3_100_000, received: 402_000_000, places: 12, lastSeen: now - 60000 },
    { app: 'Mail', isSystem: false, sent: 12_400_000, received: 38_000_000, places: 6, lastSeen: now - 3 * 60000 },
    { app: 'Brelvane', isSystem: false, sent: 1_200_000, received: 4_800_000, places: 3, lastSeen: now - 1000 },
    { app: 'mDNSResponder', isSystem: true, sent: 220_000, received: 480_000, places: 9, lastSeen: now - 5000 },
    { app: 'softwareupdated', isSystem: true, sent: 80_000, received: 312_000_000, places: 2, lastSeen: now - 5 * hour },
  ];
  const handlers = {
    status: () => ({
      listening: state.listening,
      bindError: state.listening ? null : 'Port 53 is in use by another program',
      port: Number(params.get('port') ?? 53),
      diskFull: params.has('diskfull')
        ? { full: true, file: '/home/sam/.config/app.brelvane.desktop/brelvane.db', error: 'database or disk is full' }
        : null,
      lanIp: params.has('nolan') ? null : '192.168.1.10',
      gateway: params.has('nolan') ? null : '192.168.1.1',
      pausedUntil: state.paused,
      upstreams: ['https://dns.example/dns-query'],
      blocklistDomains: 412345,
      listsRefreshing: false,
      platform: 'macos',
      computerName: params.get('word') ?? 'MacBook Air',
      connectionsSupported: true,
      stillConnected: params.has('still') ? [{ app: 'Slack', host: 'ads.example.com' }, { app: 'Mail', host: 'ads.example.com' }] : [],
      blockPage: true,
      encrypted: { enabled: true, working: true, failing: false },
      protection: {
        supported: true,
        enabled: state.active,
        active: state.active,
        busy: state.busy,
        error: null,
        ...(params.has('nonet') ? { noSafetyNet: true } : {}),
      },
    }),
    devices: devices,
    start_view: () => params.get('view'),
    flag: () => !params.has('welcome'),
    set_flag: () => null,
    overview: ({ hours }) => ({
      total: 25560,
      blocked: params.has('quiet') ? 0 : 7132,
      securityBlocked: 3,
      activeDevices: 3,
      timeline: timeline(hours || 24),
      topCompanies: [
        { name: 'Google', count: 4210, sites: 14 },
        { name: 'Meta', count: 2315, sites: 6 },
        { name: 'Amazon', count: 980, sites: 4 },
        { name: 'telemetry.example-tv.com', count: 870, sites: 1 },
        { name: 'Microsoft', count: 402, sites: 3 },
      ],
    }),
    alerts: () => liveAlerts(),
    dismiss_alert: ({ id }) => {
      state.removed.add('alert' + id);
      return null;
    },
    allow_requested: () => null,
    week_summary: () => ({
      total: 131_402,
      blocked: 30_911,
      securitySites: 2,
      topCompanies: [{ name: 'Google', count: 12000 }],
      busiestApp: { app: 'Safari', sent: 148_200_000, received: 2_912_000_000 },
      countries: 9,
    }),
    where_data: () =>
      [
        ['US', 50_000_000, 900_000_000, ['Safari', 'Music'], ['Google', 'Apple']],
        ['DE', 5_000_000, 90_000_000, ['Mail'], ['Hetzner']],
        ['IE', 3_000_000, 40_000_000, ['Safari'], ['Meta']],
        ['NL', 1_000_000, 22_000_000, ['Slack'], []],
        ['GB', 900_000, 12_000_000, ['Safari'], ['BBC']],
        ['FR', 400_000, 8_000_000, ['Spotify'], ['Spotify']],
        ['JP', 200_000, 4_000_000, ['Safari'], []],
        ['SG', 150_000, 2_000_000, ['Zoom'], ['Zoom']],
        ['BR', 90_000, 1_000_000, ['Safari'], []],
        ['AU', 60_000, 800_000, ['Safari'], []],
        ['CA', 40_000, 500_000, ['Mail'], []],
        ['IN', 20_000, 300_000, ['Safari'], []],
        ['ZA', 10_000, 90_000, ['Safari'], []],
      ]
        .slice(0, params.has('few') ? 2 : 13)
        .map(([code, sent, received, apps, sites]) => ({ code, sent, received, apps, sites })),
    domains: ({ search }) =>
      sites
        .filter(([d, , c]) => !search || d.includes(search) || (c && c.name.toLowerCase().includes(search.toLowerCase())))
        .map(([domain, base, company, listed, count]) => ({ domain, base, company, count, blocked: listed ? count : 0, verdict: verdictOf(domain, listed) })),
    query_log: ({ filter }) =>
      Array.from({ length: 40 }, (_, i) => {
        const [domain, base, company, listed] = sites[i % sites.length];
        const home = i % 11 === 5;
        const failed = i % 13 === 7;
        return {
          id: 1000 - i,
          ts: now - i * 7000,
          client: ['192.168.1.23', '127.0.0.1', '192.168.1.31'][i % 3],
          domain: home ? 'printer.lan' : domain,
          base: home ? 'printer.lan' : base,
          company: home ? null : company,
          action: home ? 2 : failed ? 0 : listed ? 1 : 0,
          source: home ? '' : failed ? 'timeout' : listed || '',
          now: home || failed ? undefined : verdictOf(domain, listed),
        };
      }).filter((r) => filter?.action === undefined || r.action === filter.action),
    set_rule: ({ domain, kind }) => {
      if (domain === 'fail.example') throw new Error('Could not save the rule: database is locked');
      if (kind) state.rules[domain] = kind;
      else delete state.rules[domain];
      return null;
    },
    pause: ({ minutes }) => {
      state.paused = now + minutes * 60000;
      return null;
    },
    resume: () => {
      state.paused = null;
      return null;
    },
    set_protection: ({ enabled }) => {
      state.active = enabled;
      return null;
    },
    app_traffic: () => apps,
    open_ports: () => [
      { app: 'Brelvane', port: 80, isSystem: false },
      { app: 'Brelvane', port: Number(params.get('port') ?? 53), isSystem: false },
      { app: 'Spotify', port: 57621, isSystem: false },
      { app: 'rapportd', port: 49152, isSystem: true },
    ],
    app_connections: () => [
      { host: 'audio-ak.spotifycdn.com', base: 'spotifycdn.com', ip: '151.101.2.1', port: 443, proto: 'TCP', incoming: false, onNetwork: false, sent: 1_200_000, received: 380_000_000, lastSeen: now - 60000, verdict: verdictOf('audio-ak.spotifycdn.com'), company: company('Spotify', null, 'Music streaming') },
      { host: 'securepubads.g.doubleclick.net', base: 'doubleclick.net', ip: '142.250.1.1', port: 443, proto: 'TCP', incoming: false, onNetwork: false, sent: 80_000, received: 420_000, lastSeen: now - 3 * 60000, verdict: verdictOf('securepubads.g.doubleclick.net', 'Ads'), company: company('DoubleClick', 'Google', 'Advertising') },
      { host: '', base: '', ip: '192.168.1.23', port: 57621, proto: 'UDP', incoming: true, onNetwork: true, sent: 12_000, received: 9_000, lastSeen: now - 9 * 60000, verdict: null, company: null },
      { host: '', base: '', ip: '35.186.224.25', port: 4070, proto: 'TCP', incoming: false, onNetwork: false, sent: 2_000, received: 1_000, lastSeen: now - hour, verdict: null, company: null },
    ],
    set_device_name: ({ key, name }) => {
      state.names[key] = name.trim() === '' ? null : name;
      return null;
    },
    remove_device: ({ key }) => {
      state.removed.add(key);
      return null;
    },
    install_update: () => {
      throw new Error('Updates aren’t set up in this version');
    },
    rules: () => Object.entries(state.rules).map(([domain, kind]) => ({ domain, kind })).reverse(),
    lists: () => state.lists,
    set_list_enabled: ({ id, enabled }) => {
      state.lists = state.lists.map((l) => (l.id === id ? { ...l, enabled } : l));
      return null;
    },
    remove_list: ({ id }) => {
      state.lists = state.lists.filter((l) => l.id !== id);
      return null;
    },
    add_list: ({ name, url, category }) => {
      const id = Math.max(0, ...state.lists.map((l) => l.id)) + 1;
      const failed = url.includes('fail');
      state.lists = [...state.lists, list(id, name || url, url.trim(), true, failed ? 0 : 1234, category, false, failed ? 'HTTP 404' : null)];
      return null;
    },
    refresh_lists: () => null,
    set_encrypted: () => null,
    set_upstreams: () => null,
    clear_log: () => null,
  };
  function list(id, name, url, enabled, domains, category, builtIn, error = null) {
    return { id, name, url, enabled, domains, updatedAt: domains ? now - 5 * hour : null, error, category, builtIn };
  }
  state.lists = [
    list(1, 'Pellucor Multi', 'https://lists.example/gh/pellucor/dns-blocklists@latest/adblock/multi.txt', true, 210345, 'ads', true),
    list(2, 'AdGuard DNS filter', 'https://filters.example/AdGuardSDNSFilter/Filters/filter.txt', true, 61000, 'ads', true),
    list(3, 'Scam and malware sites', 'https://lists.example/gh/pellucor/dns-blocklists@latest/adblock/tif.mini.txt', true, 98000, 'security', true),
    list(4, 'Adult sites', 'https://hosts.example/Marrowfield/hosts/master/alternates/porn-only/hosts', false, 0, 'adult', true),
    list(5, 'Social media', 'https://hosts.example/Marrowfield/hosts/master/alternates/social-only/hosts', false, 0, 'social', true),
  ];
  // ?manylists: a long list of lists, two of them failing.
  if (params.has('manylists')) {
    for (let i = 0; i < 24; i++) {
      const error = i === 3 ? 'Could not download the list: Could not resolve host: lists.nowhere.example' : i === 7 ? 'Could not download the list: HTTP status 404' : null;
      state.lists.push(list(10 + i, `Marrowfield ${['Porn', 'Gambling', 'Fakenews', 'Social'][i % 4]} ${i}`, `https://hosts.example/Marrowfield/hosts/master/alternates/extra-${i}/hosts`, true, error ? 0 : 1000 + i * 37, ['adult', 'gambling', 'ads', 'social'][i % 4], false, error));
    }
  }
  window.main = {
    App: {
      Call(command, argsText) {
        return new Promise((resolve, reject) => {
          setTimeout(() => {
            const handler = handlers[command];
            if (!handler) return reject(new Error(`unknown command ${command}`));
            try {
              resolve(JSON.stringify(handler(JSON.parse(argsText)) ?? null));
            } catch (failure) {
              reject(failure);
            }
          }, 20);
        });
      },
    },
  };
})();
