// Home: whether this computer is protected and the one action that fits, the alerts, the
// activity chart, the week, and the companies blocked most often.
import { Fragment, useCallback, useContext, useState } from 'react';
import { AppContext } from '../context.js';
import { api, errorText } from '../lib/bridge.js';
import { formatAgo, formatCount, rangePhrase, TIME_RANGES } from '../lib/format.js';
import { homeBanner, nothingToBlockNotice, overviewSentence, weekSentences } from '../lib/home.js';
import { goneWords } from '../lib/status.js';
import { computerWord } from '../lib/word.js';
import { usePoll } from '../hooks/usePoll.js';
import { ActivityMesh } from '../components/ActivityMesh.jsx';
import { Globe } from '../components/Globe.jsx';
import { homeFromTimeZone } from '../lib/globe.js';
import { PageHeader } from '../components/PageHeader.jsx';
import { PauseMenu } from '../components/PauseMenu.jsx';
import { RangeSwitch } from '../components/Segmented.jsx';
import { SiteTestSheet } from '../sheets/SiteTestSheet.jsx';
import { DamagedHistoryNotice } from '../components/DamagedHistoryNotice.jsx';
import { DiskFullNotice } from '../components/DiskFullNotice.jsx';
import { alertGroups } from '../lib/alerts.js';

// The week's countries for the small globe.
const loadWeekCountries = () => api.whereData(168);

export function HomePage({ status, gone, reloadStatus, setProtection }) {
  const { changed, bump, toast, go } = useContext(AppContext);
  const [hours, setHours] = useState(24);
  const [siteTest, setSiteTest] = useState(false);
  const [openKinds, setOpenKinds] = useState(() => new Set());

  const alerts = usePoll(api.alerts, 5000, changed);
  const week = usePoll(api.weekSummary, 60000);
  const countries = usePoll(loadWeekCountries, 60000);
  const overview = usePoll(useCallback(() => api.overview(hours), [hours]), 5000);

  const banner = gone ? { ...goneWords(gone), action: null } : homeBanner(status, computerWord());
  const lead = banner.lead ?? overviewSentence(overview.data, rangePhrase(hours));

  const resume = async () => {
    try {
      await api.resume();
    } catch (failure) {
      toast({ text: errorText(failure), error: true });
    }
    reloadStatus();
  };

  const alertAction = async (action, message) => {
    try {
      await action();
    } catch (failure) {
      toast({ text: errorText(failure), error: true });
      return;
    }
    if (message) toast({ text: message });
    bump();
    alerts.reload();
  };

  return (
    <>
      <PageHeader title={banner.headline} lead={lead}>
        {banner.action === 'enable' && (
          <button type="button" className="btn btn-primary" onClick={() => setProtection(true)}>
            Turn on protection
          </button>
        )}
        {banner.action === 'resume' && (
          <button type="button" className="btn btn-primary" onClick={resume}>
            Resume now
          </button>
        )}
        {banner.action === 'protected' && (
          <>
            <button type="button" className="btn" onClick={() => setSiteTest(true)}>
              A site isn’t working
            </button>
            <PauseMenu reloadStatus={reloadStatus} />
          </>
        )}
      </PageHeader>

      {!gone && nothingToBlockNotice(status) && (
        <div className="notice frame nothing-notice" role="status">
          {nothingToBlockNotice(status)}
        </div>
      )}
      <DamagedHistoryNotice database={status?.database} onSettings={() => go('settings')} />
      <DiskFullNotice diskFull={gone ? null : status?.diskFull} historyCrowded={gone ? null : status?.historyCrowded} />

      {alerts.data?.length > 0 && (
        <ul className="alerts frame rows" aria-label="Alerts">
          {alertGroups(alerts.data, openKinds).map((group) => (
            <Fragment key={group.kind}>
              {group.shown.map((alert) => (
                <AlertRow key={alert.id} alert={alert} act={alertAction} stale={Boolean(gone)} />
              ))}
              {group.foldable && (
                <AlertFold
                  group={group}
                  open={openKinds.has(group.kind)}
                  toggle={() => setOpenKinds(toggled(openKinds, group.kind))}
                  dismissAll={() =>
                    alertAction(async () => {
                      for (const alert of group.alerts) await api.dismissAlert(alert.id);
                    }, `Dismissed ${group.alerts.length} alerts`)
                  }
                  stale={Boolean(gone)}
                />
              )}
            </Fragment>
          ))}
        </ul>
      )}

      {overview.data && (
        <section className="section" aria-labelledby="home-activity">
          <div className="section-head">
            <h2 className="section-title" id="home-activity">
              Your internet activity
            </h2>
            <RangeSwitch value={hours} onChange={setHours} options={TIME_RANGES} />
          </div>
          <ActivityMesh buckets={overview.data.timeline ?? []} hours={hours} />
        </section>
      )}

      {week.data && week.data.total > 0 && (
        <section className="section week" aria-labelledby="home-week">
          <div className="week-text">
            <h2 className="section-title" id="home-week">
              This week
            </h2>
            {weekSentences(week.data).map((line) => (
              <p key={line.text} className="lead">
                {line.text}
                {line.seeWhere && (
                  <>
                    {' '}
                    <button type="button" className="link" onClick={() => go('where')}>
                      See where
                    </button>
                  </>
                )}
              </p>
            ))}
          </div>
          {countries.data?.length > 0 && (
            <button type="button" className="week-globe" aria-label="See where your data goes" onClick={() => go('where')}>
              <Globe home={homeFromTimeZone()} destinations={countries.data} fps={12} />
            </button>
          )}
        </section>
      )}

      {overview.data?.topCompanies?.length > 0 && (
        <section className="section" aria-labelledby="home-ranking">
          <div className="section-head">
            <h2 className="section-title" id="home-ranking">
              Blocked most often
            </h2>
            <button type="button" className="link" onClick={() => go('activity')}>
              See all activity
            </button>
          </div>
          <Ranking companies={overview.data.topCompanies} />
        </section>
      )}

      {siteTest && <SiteTestSheet status={status} reloadStatus={reloadStatus} close={() => setSiteTest(false)} />}
    </>
  );
}

function toggled(set, key) {
  const next = new Set(set);
  if (next.has(key)) next.delete(key);
  else next.add(key);
  return next;
}

// One alert with its actions; stale: the program cannot be reached, so the actions rest.
function AlertRow({ alert, act, stale }) {
  return (
    <li className="alert">
      <div className="alert-text">
        <div>{alert.title}</div>
        <div className="small ink-2">
          {alert.detail}. <span className="nowrap">{formatAgo(alert.ts)}</span>
        </div>
      </div>
      <div className="alert-actions">
        {alert.kind === 'request' && alert.domain && (
          <button
            type="button"
            className="link"
            disabled={stale}
            onClick={() => act(() => api.allowRequested(alert.domain), `Unblocked ${alert.domain}`)}
          >
            Unblock
          </button>
        )}
        {alert.kind === 'update' && (
          <button type="button" className="link" disabled={stale} onClick={() => act(() => api.installUpdate())}>
            Install and restart
          </button>
        )}
        <button type="button" className="link" disabled={stale} onClick={() => act(() => api.dismissAlert(alert.id))}>
          Dismiss
        </button>
      </div>
    </li>
  );
}

// The line under a kind's first alerts: how many more there are, show or hide them, dismiss all.
function AlertFold({ group, open, toggle, dismissAll, stale }) {
  return (
    <li className="alert alert-fold">
      <div className="alert-text small ink-2">
        {open ? `All ${group.alerts.length} shown` : `${group.folded} more like these`}
      </div>
      <div className="alert-actions">
        <button type="button" className="link" aria-expanded={open} onClick={toggle}>
          {open ? 'Show fewer' : `Show all ${group.alerts.length}`}
        </button>
        <button type="button" className="link" disabled={stale} onClick={dismissAll}>
          Dismiss all {group.alerts.length}
        </button>
      </div>
    </li>
  );
}

function Ranking({ companies }) {
  const max = Math.max(1, ...companies.map((c) => c.count));
  return (
    <ol className="ranking rows">
      {companies.map((company, i) => (
        <li key={company.name}>
          <span className="ranking-name" title={company.name}>
            {company.name}
            {company.sites > 1 && <span className="ink-3"> {formatCount(company.sites)} sites</span>}
          </span>
          <span className="bar" aria-hidden="true">
            <span
              className="bar-fill"
              style={{ width: `${(company.count / max) * 100}%`, animationDelay: `${i * 60 + 120}ms` }}
            />
          </span>
          <span className="num">{formatCount(company.count)}</span>
        </li>
      ))}
    </ol>
  );
}
