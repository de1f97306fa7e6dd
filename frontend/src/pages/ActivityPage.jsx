// Activity: the most frequent names of a window, or the latest queries as they happen, narrowed
// by status, device and a search text, each with its rule action.
import { useCallback, useContext, useRef, useState } from 'react';
import { AppContext } from '../context.js';
import { api } from '../lib/bridge.js';
import { emptyText, filterDomainRows, logFilter, logRowHasAction, logStatus } from '../lib/activity.js';
import { clientLabeller } from '../lib/devices.js';
import { formatClock, formatCount, TIME_RANGES } from '../lib/format.js';
import { useFlipRows } from '../hooks/flipRows.js';
import { useHeldWhileMenuOpen } from '../hooks/useHeldWhileMenuOpen.js';
import { usePoll } from '../hooks/usePoll.js';
import { DeviceSelect } from '../components/DeviceSelect.jsx';
import { SiteLabel } from '../components/DomainLabel.jsx';
import { Dot } from '../components/Dot.jsx';
import { PageHeader } from '../components/PageHeader.jsx';
import { RuleAction } from '../components/RuleAction.jsx';
import { Segmented } from '../components/Segmented.jsx';
import { VerdictLabel } from '../components/VerdictLabel.jsx';

const ORDERS = [
  { value: 'frequent', label: 'Most frequent' },
  { value: 'latest', label: 'Latest' },
];
const SHOWS = [
  { value: 'all', label: 'All' },
  { value: 'blocked', label: 'Blocked' },
  { value: 'allowed', label: 'Allowed' },
];

export function ActivityPage() {
  const [order, setOrder] = useState('frequent');
  const [show, setShow] = useState('all');
  const [device, setDevice] = useState('');
  const [search, setSearch] = useState('');

  return (
    <>
      <PageHeader title="Activity" lead="Sites your devices connect to, including ones you never opened yourself" />
      <div className="toolbar">
        <Segmented label="Order" options={ORDERS} value={order} onChange={setOrder} />
        <Segmented label="Show" options={SHOWS} value={show} onChange={setShow} />
        <input
          type="search"
          className="field search"
          placeholder="Search sites or companies"
          aria-label="Search sites or companies"
          autoComplete="off"
          autoCorrect="off"
          autoCapitalize="off"
          spellCheck={false}
          value={search}
          onChange={(e) => setSearch(e.target.value)}
        />
        <DeviceSelect value={device} onChange={setDevice} />
      </div>
      {order === 'frequent' ? (
        <DomainsTable show={show} device={device} search={search} />
      ) : (
        <QueryLogTable show={show} device={device} search={search} />
      )}
    </>
  );
}

function DomainsTable({ show, device, search }) {
  const { changed } = useContext(AppContext);
  const [hours, setHours] = useState(24);
  const { data, error } = usePoll(
    useCallback(() => api.domains(hours, device, search), [hours, device, search]),
    5000,
    changed,
  );
  const [shown, onMenuOpenChange] = useHeldWhileMenuOpen(data);
  const body = useRef(null);
  useFlipRows(body);
  const rows = shown ? filterDomainRows(shown, show) : [];

  return (
    <div className="table-block">
      <div className="table-bar">
        <select className="field select" aria-label="Time range" value={hours} onChange={(e) => setHours(Number(e.target.value))}>
          {TIME_RANGES.map((range) => (
            <option key={range.hours} value={range.hours}>
              Last {range.label}
            </option>
          ))}
        </select>
      </div>
      {error && <p className="error-line">Could not load activity: {error}</p>}
      {rows.length > 0 && (
        <table className="table">
          <thead>
            <tr>
              <th>Site</th>
              <th>What it does</th>
              <th>Status</th>
              <th className="num">Times</th>
              <th className="act">
                <span className="visually-hidden">Action</span>
              </th>
            </tr>
          </thead>
          <tbody ref={body} className="rows">
            {rows.map((row) => (
              <tr key={row.domain} data-flip={row.domain}>
                <td className="cut site-cell">
                  <SiteLabel domain={row.domain} base={row.base} company={row.company} oneLine />
                </td>
                <td className="ink-2">{row.company?.purpose ?? ''}</td>
                <td>
                  <VerdictLabel verdict={row.verdict} />
                </td>
                <td className="num">{formatCount(row.count)}</td>
                <td className="act">
                  <RuleAction domain={row.domain} base={row.base} verdict={row.verdict} onMenuOpenChange={onMenuOpenChange} />
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {data && rows.length === 0 && <p className="empty">{emptyText(search)}</p>}
    </div>
  );
}

function LogStatus({ row }) {
  const status = logStatus(row);
  if (status.verdict) return <VerdictLabel verdict={status.verdict} title={status.title} />;
  return (
    <span className="verdict" title={status.title}>
      <Dot on={status.on} /> {status.text}
    </span>
  );
}

function QueryLogTable({ show, device, search }) {
  const { changed, devices } = useContext(AppContext);
  const [paused, setPaused] = useState(false);
  const { data, error } = usePoll(
    useCallback(() => api.queryLog(logFilter(search, device, show)), [search, device, show]),
    paused ? 0 : 2000,
    changed,
  );
  const [shown, onMenuOpenChange] = useHeldWhileMenuOpen(data);
  const label = clientLabeller(devices);

  return (
    <div className="table-block">
      <div className="table-bar">
        <button type="button" className="btn" aria-pressed={paused} onClick={() => setPaused(!paused)}>
          {paused ? 'Resume updates' : 'Pause updates'}
        </button>
      </div>
      {error && <p className="error-line">Could not load activity: {error}</p>}
      {shown?.length > 0 && (
        <table className="table">
          <thead>
            <tr>
              <th>Time</th>
              <th>Site</th>
              <th>Device</th>
              <th>Status</th>
              <th className="act">
                <span className="visually-hidden">Action</span>
              </th>
            </tr>
          </thead>
          <tbody className="rows">
            {shown.map((row) => (
              <tr key={row.id}>
                <td className="nowrap">{formatClock(row.ts, true)}</td>
                <td className="cut site-cell">
                  <SiteLabel domain={row.domain} base={row.base} company={row.company} oneLine />
                </td>
                <td className="device-cell" title={label(row.client)}>
                  <span className="cut-text">{label(row.client)}</span>
                </td>
                <td>
                  <LogStatus row={row} />
                </td>
                <td className="act">
                  {logRowHasAction(row) && (
                    <RuleAction domain={row.domain} base={row.base} verdict={row.now} onMenuOpenChange={onMenuOpenChange} />
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
      {Array.isArray(shown) && shown.length === 0 && <p className="empty">{emptyText(search)}</p>}
    </div>
  );
}
