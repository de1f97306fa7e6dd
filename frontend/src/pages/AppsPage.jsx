// Apps: what each application sent and received and to how many places; one application's
// endpoints in detail; the applications open to the network; what the log cannot see.
import { useCallback, useContext, useRef, useState } from 'react';
import { AppContext } from '../context.js';
import { api } from '../lib/bridge.js';
import { connectionKey, connectionNote, openPortPurpose, portPurpose, shownApps } from '../lib/apps.js';
import { formatAgo, formatBytes, formatCount, rangePhrase, TIME_RANGES } from '../lib/format.js';
import { useFlipRows } from '../hooks/flipRows.js';
import { useHeldWhileMenuOpen } from '../hooks/useHeldWhileMenuOpen.js';
import { usePoll } from '../hooks/usePoll.js';
import { Checkbox } from '../components/Checkbox.jsx';
import { SiteLabel } from '../components/DomainLabel.jsx';
import { PageHeader } from '../components/PageHeader.jsx';
import { RuleAction } from '../components/RuleAction.jsx';
import { RangeSwitch } from '../components/Segmented.jsx';

// A byte count that never breaks between its number and unit.
function Bytes({ n }) {
  return <span className="nowrap">{formatBytes(n)}</span>;
}

export function AppsPage({ status }) {
  const [hours, setHours] = useState(24);
  const [app, setApp] = useState(null);
  const [showSystem, setShowSystem] = useState(false);

  if (status && status.connectionsSupported === false) {
    return <PageHeader title="Apps" lead="The per-app connection log isn’t available on this computer yet" />;
  }
  if (app !== null) return <AppDetail app={app} hours={hours} back={() => setApp(null)} />;
  return (
    <AppList
      hours={hours}
      setHours={setHours}
      open={setApp}
      showSystem={showSystem}
      setShowSystem={setShowSystem}
      dnsPort={status?.port}
    />
  );
}

function AppList({ hours, setHours, open, showSystem, setShowSystem, dnsPort }) {
  const traffic = usePoll(useCallback(() => api.appTraffic(hours), [hours]), 5000);
  const ports = usePoll(api.openPorts, 10000);
  const body = useRef(null);
  useFlipRows(body);

  const rows = Array.isArray(traffic.data) ? traffic.data : [];
  const { shown, hidden, sent, received } = shownApps(rows, showSystem);
  let lead = null;
  if (traffic.data) {
    lead =
      shown.length > 0
        ? <>Apps sent <Bytes n={sent} /> and received <Bytes n={received} /> {rangePhrase(hours)}</>
        : 'Apps show up here as they connect to the internet';
  }
  const openPorts = (Array.isArray(ports.data) ? ports.data : []).filter((item) => showSystem || !item.isSystem);

  return (
    <>
      <PageHeader title="Apps" lead={lead}>
        <RangeSwitch value={hours} onChange={setHours} options={TIME_RANGES} />
      </PageHeader>
      {traffic.error && <p className="error-line">Could not load apps: {traffic.error}</p>}
      {shown.length > 0 && (
        <table className="table">
          <thead>
            <tr>
              <th>App</th>
              <th className="num">Sent</th>
              <th className="num">Received</th>
              <th className="num">Places</th>
              <th>Last seen</th>
            </tr>
          </thead>
          <tbody ref={body} className="rows">
            {shown.map((row) => (
              <tr key={row.app} data-flip={row.app} className="clickable" onClick={() => open(row.app)}>
                <td>
                  <button
                    type="button"
                    className="row-button"
                    onClick={(event) => {
                      event.stopPropagation();
                      open(row.app);
                    }}
                  >
                    {row.app}
                  </button>
                </td>
                <td className="num">{formatBytes(row.sent)}</td>
                <td className="num">{formatBytes(row.received)}</td>
                <td className="num">{formatCount(row.places)}</td>
                <td className="ink-2 nowrap">{formatAgo(row.lastSeen)}</td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {traffic.data && (
        <div className="below-table">
          <Checkbox checked={showSystem} onChange={setShowSystem}>
            <span>
              Show system services
              {hidden > 0 && <span className="ink-3"> ({formatCount(hidden)} hidden)</span>}
            </span>
          </Checkbox>
        </div>
      )}

      {openPorts.length > 0 && (
        <section className="section" aria-labelledby="apps-open">
          <h2 className="section-title" id="apps-open">
            Open to your network
          </h2>
          <p className="lead section-lead">These apps are waiting for connections from other devices</p>
          <table className="table">
            <thead>
              <tr>
                <th>App</th>
                <th>What for</th>
                <th className="num">Port</th>
              </tr>
            </thead>
            <tbody className="rows">
              {openPorts.map((item) => (
                <tr key={`${item.app}|${item.port}`}>
                  <td>{item.app}</td>
                  <td className="ink-2">{openPortPurpose(item, dnsPort)}</td>
                  <td className="num">{item.port} TCP</td>
                </tr>
              ))}
            </tbody>
          </table>
        </section>
      )}

      <section className="section">
        <details className="fold">
          <summary>What this page can’t show</summary>
          <ul className="fold-list">
            <li>What’s inside a connection. You see where it went and how much moved.</li>
            <li>Pings and other traffic that isn’t TCP or UDP.</li>
            <li>Connections that start and finish within about 3 seconds, so totals can be lower than the real amount.</li>
            <li>
              Some site names. Sites can share an address, so a name can occasionally be wrong, and connections opened
              before Brelvane started show only the address.
            </li>
          </ul>
        </details>
      </section>
    </>
  );
}

function ConnectionWhere({ row }) {
  const note = connectionNote(row);
  return (
    <span className="where">
      {row.host && row.base ? <SiteLabel domain={row.host} base={row.base} company={row.company} /> : <span>{row.ip}</span>}
      {note && <span className="small ink-3 where-note">{note}</span>}
    </span>
  );
}

function AppDetail({ app, hours, back }) {
  const { changed } = useContext(AppContext);
  const { data, error } = usePoll(useCallback(() => api.appConnections(hours, app), [hours, app]), 5000, changed);
  const [shown, onMenuOpenChange] = useHeldWhileMenuOpen(data);
  const rows = Array.isArray(shown) ? shown : [];
  const sent = rows.reduce((sum, row) => sum + (row.sent ?? 0), 0);
  const received = rows.reduce((sum, row) => sum + (row.received ?? 0), 0);
  const lead = data ? (
    <>
      Sent <Bytes n={sent} /> and received <Bytes n={received} /> {rangePhrase(hours)}
    </>
  ) : null;

  return (
    <>
      <div className="back">
        <button type="button" className="link" onClick={back}>
          All apps
        </button>
      </div>
      <PageHeader title={app} lead={lead} />
      {error && <p className="error-line">Could not load connections: {error}</p>}
      {rows.length > 0 && (
        <table className="table">
          <thead>
            <tr>
              <th>Where</th>
              <th>What for</th>
              <th>Port</th>
              <th className="num">Sent</th>
              <th className="num">Received</th>
              <th>Last seen</th>
              <th className="act">
                <span className="visually-hidden">Action</span>
              </th>
            </tr>
          </thead>
          <tbody className="rows">
            {rows.map((row) => (
              <tr key={connectionKey(row)}>
                <td>
                  <ConnectionWhere row={row} />
                </td>
                <td className="ink-2">{row.company?.purpose || portPurpose(row.port, row.proto)}</td>
                <td className="nowrap">
                  {row.port} {row.proto}
                </td>
                <td className="num">{formatBytes(row.sent)}</td>
                <td className="num">{formatBytes(row.received)}</td>
                <td className="ink-2 nowrap">{formatAgo(row.lastSeen)}</td>
                <td className="act">
                  {row.host && row.base && row.verdict && (
                    <RuleAction domain={row.host} base={row.base} verdict={row.verdict} onMenuOpenChange={onMenuOpenChange} />
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {data && rows.length === 0 && <p className="empty">No connections in this period</p>}
    </>
  );
}
