// Where data goes: the countries this computer's apps exchanged data with, on a globe and as a
// list; one country's detail when it is selected.
import { useCallback, useMemo, useState } from 'react';
import { api } from '../lib/bridge.js';
import { formatBytes, plural, rangePhrase, TIME_RANGES } from '../lib/format.js';
import { countryName, homeFromTimeZone, total, WHERE_LIST_LIMIT } from '../lib/globe.js';
import { usePoll } from '../hooks/usePoll.js';
import { Globe } from '../components/Globe.jsx';
import { PageHeader } from '../components/PageHeader.jsx';
import { RangeSwitch } from '../components/Segmented.jsx';

const TITLE = 'Where your data goes';

export function WherePage({ status }) {
  const [hours, setHours] = useState(24);
  const [selected, setSelected] = useState(null);
  const [showAll, setShowAll] = useState(false);
  const home = useMemo(() => homeFromTimeZone(), []);
  const where = usePoll(useCallback(() => api.whereData(hours), [hours]), 5000);

  if (status && status.connectionsSupported === false) {
    return <PageHeader title={TITLE} lead="This isn’t available on this computer yet" />;
  }

  const rows = Array.isArray(where.data) ? where.data : [];
  let lead = null;
  if (where.data) {
    lead =
      rows.length > 0
        ? `Your apps connected to servers in ${rows.length} ${plural(rows.length, 'country', 'countries')} ${rangePhrase(hours)}`
        : 'Use the internet for a moment, and the countries your apps connect to appear here';
  }
  const changeWindow = (next) => {
    setHours(next);
    setSelected(null);
  };
  const shown = showAll ? rows : rows.slice(0, WHERE_LIST_LIMIT);
  const detail = selected ? rows.find((row) => row.code === selected) : null;
  const globeLabel = rows.length > 0 ? `A globe with lines to ${rows.map((row) => countryName(row.code)).join(', ')}` : undefined;

  return (
    <>
      <PageHeader title={TITLE} lead={lead}>
        <RangeSwitch value={hours} onChange={changeWindow} options={TIME_RANGES} />
      </PageHeader>
      {where.error && <p className="error-line">Could not load locations: {where.error}</p>}
      <div className="where-columns">
        <div className="where-globe">
          <Globe home={home} destinations={rows} selected={selected} draggable fps={30} label={globeLabel} />
        </div>
        <div className="where-side">
          <ul className="where-list rows" aria-label="Countries">
            {shown.map((row) => (
              <li key={row.code}>
                <button
                  type="button"
                  className="where-row"
                  aria-pressed={row.code === selected}
                  onClick={() => setSelected(row.code === selected ? null : row.code)}
                >
                  <span className="where-name">{countryName(row.code)}</span>
                  <span className="where-bytes num">{formatBytes(total(row))}</span>
                </button>
              </li>
            ))}
          </ul>
          {rows.length > WHERE_LIST_LIMIT && (
            <button type="button" className="link where-more" onClick={() => setShowAll(!showAll)}>
              {showAll ? 'Show fewer' : `Show all ${rows.length} countries`}
            </button>
          )}
          {detail && <CountryDetail row={detail} />}
        </div>
      </div>
      <section className="section">
        <details className="fold">
          <summary>What this shows</summary>
          <ul className="fold-list">
            <li>
              Where the servers your apps connected to are, not where the companies are based. Big services often answer
              from a server near you.
            </li>
            <li>
              Locations are approximate and can be wrong. They come from a list built into Brelvane, so finding them
              doesn’t send your data anywhere.
            </li>
            <li>Your own location on the globe is only a guess from your computer’s time zone.</li>
            <li>IP Geolocation by DB-IP (db-ip.com), licensed under CC BY 4.0.</li>
            <li>This doesn’t show what was in the data, only how much moved.</li>
          </ul>
        </details>
      </section>
    </>
  );
}

function CountryDetail({ row }) {
  const apps = Array.isArray(row.apps) ? row.apps : [];
  const sites = Array.isArray(row.sites) ? row.sites : [];
  return (
    <dl className="where-detail" aria-label={countryName(row.code)}>
      <div>
        <dt>Sent</dt>
        <dd>{formatBytes(row.sent)}</dd>
      </div>
      <div>
        <dt>Received</dt>
        <dd>{formatBytes(row.received)}</dd>
      </div>
      <div>
        <dt>Apps</dt>
        <dd>{apps.join(', ')}</dd>
      </div>
      {sites.length > 0 && (
        <div>
          <dt>Companies and sites</dt>
          <dd>{sites.join(', ')}</dd>
        </div>
      )}
    </dl>
  );
}
