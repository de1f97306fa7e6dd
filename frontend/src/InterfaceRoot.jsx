// The root: the rail with its status line, the current page, the welcome decision and the toast.
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { AppContext } from './context.js';
import { api, errorText } from './lib/bridge.js';
import { goneWords, nextReach, railStatus, REACHABLE, RETRY_MS, STATUS_MS, welcomeCanOpen } from './lib/status.js';
import { usePoll } from './hooks/usePoll.js';
import { BrandMark } from './components/BrandMark.jsx';
import { Dot } from './components/Dot.jsx';
import { ICONS, NavIcon } from './components/NavIcon.jsx';
import { SlideHighlight } from './components/SlideHighlight.jsx';
import { StillConnectedNotice } from './components/StillConnectedNotice.jsx';
import { HomePage } from './pages/HomePage.jsx';
import { ActivityPage } from './pages/ActivityPage.jsx';
import { AppsPage } from './pages/AppsPage.jsx';
import { WherePage } from './pages/WherePage.jsx';
import { DevicesPage } from './pages/DevicesPage.jsx';
import { SettingsPage } from './pages/SettingsPage.jsx';
import { WelcomeSheet } from './sheets/WelcomeSheet.jsx';

export const NAV_ITEMS = [
  { id: 'home', label: 'Home', icon: ICONS.house },
  { id: 'activity', label: 'Activity', icon: ICONS.list },
  { id: 'apps', label: 'Apps', icon: ICONS.appWindow },
  { id: 'where', label: 'Where data goes', icon: ICONS.earth },
  { id: 'devices', label: 'Devices', icon: ICONS.monitorSmartphone },
  { id: 'settings', label: 'Settings', icon: ICONS.settings },
];

const TOAST_MS = 6000;
const TOAST_LONG_MS = 9000;

// The devices of the last week, for names across the pages.
const loadDevices = () => api.devices(168);

export function InterfaceRoot() {
  const [page, setPage] = useState('home');
  const [toastShown, setToastShown] = useState(null);
  const [toastHovered, setToastHovered] = useState(false);
  const [toastFocused, setToastFocused] = useState(false);
  const [changed, setChanged] = useState(0);
  // The welcome sheet: 'no', 'wanted' (until start-up protection is known), then 'open'.
  const [welcome, setWelcome] = useState('no');

  // Whether the program answers: a status that keeps failing says that Brelvane isn't running
  // (or that this page is refused) instead of leaving the last status on screen.
  const [reach, setReach] = useState(REACHABLE);
  const loadStatus = useCallback(async () => {
    try {
      const reply = await api.status();
      setReach((previous) => nextReach(previous, { ok: true }, Date.now()));
      return reply;
    } catch (failure) {
      setReach((previous) => nextReach(previous, { ok: false, reach: failure?.reach }, Date.now()));
      throw failure;
    }
  }, []);
  const failing = reach.failingSince !== null;
  const gone = reach.gone;
  const { data: status, reload: reloadStatus } = usePoll(loadStatus, failing ? RETRY_MS : STATUS_MS);
  const { data: deviceRows } = usePoll(loadDevices, 15000, changed);
  const devices = useMemo(() => (Array.isArray(deviceRows) ? deviceRows : []), [deviceRows]);

  const toast = useCallback((next) => {
    setToastShown(next ? { ...next } : null);
    setToastHovered(false);
    setToastFocused(false);
  }, []);
  const bump = useCallback(() => setChanged((n) => n + 1), []);
  const go = useCallback((id) => setPage(id), []);

  // Once the program answers again, every poll that waits for a change loads at once, so pages
  // that failed meanwhile recover without a reload.
  const wasFailing = useRef(false);
  useEffect(() => {
    if (wasFailing.current && !failing) bump();
    wasFailing.current = failing;
  }, [failing, bump]);

  // The welcome decision, once.
  const decided = useRef(false);
  useEffect(() => {
    if (decided.current) return;
    decided.current = true;
    (async () => {
      let view;
      try {
        view = await api.startView();
      } catch {
        view = null;
      }
      if (view === 'welcome') {
        setWelcome('wanted');
        return;
      }
      if (typeof view === 'string' && view !== '') {
        setPage(view);
        return;
      }
      let welcomed;
      try {
        welcomed = Boolean(await api.flag('welcomed'));
      } catch {
        welcomed = true;
      }
      if (!welcomed) setWelcome('wanted');
    })();
  }, []);

  useEffect(() => {
    if (welcome === 'wanted' && welcomeCanOpen(status)) setWelcome('open');
  }, [welcome, status]);

  const closeWelcome = useCallback(() => {
    setWelcome('no');
    api.setFlag('welcomed').catch(() => {});
  }, []);

  const setProtection = useCallback(
    async (on) => {
      const change = api.setProtection(on);
      reloadStatus();
      try {
        await change;
      } catch (failure) {
        toast({ text: errorText(failure), error: true });
      }
      reloadStatus();
    },
    [reloadStatus, toast],
  );

  // The toast hides itself unless the pointer rests on it or its Undo has the keyboard focus.
  useEffect(() => {
    if (!toastShown || toastHovered || toastFocused) return undefined;
    const ms = toastShown.error || toastShown.undo ? TOAST_LONG_MS : TOAST_MS;
    const id = setTimeout(() => setToastShown(null), ms);
    return () => clearTimeout(id);
  }, [toastShown, toastHovered, toastFocused]);

  // Another page opens at its top, not where the last one was scrolled to.
  const mainRef = useRef(null);
  useLayoutEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [page]);

  // gone: while the program cannot be reached, pages keep what they show but offer no action
  // that needs it.
  const context = useMemo(
    () => ({ devices, toast, go, changed, bump, gone }),
    [devices, toast, go, changed, bump, gone],
  );
  const line = railStatus(status, gone);
  const stillConnected = gone ? [] : (status?.stillConnected ?? []);

  return (
    <AppContext.Provider value={context}>
      <div className="shell">
        <nav className="rail" aria-label="Main">
          <div className="brand">
            <BrandMark /> Brelvane
          </div>
          <div className="nav-items">
            <SlideHighlight />
            {NAV_ITEMS.map(({ id, label, icon }) => (
              <button
                type="button"
                key={id}
                className="nav-item"
                aria-current={page === id ? 'page' : undefined}
                onClick={() => setPage(id)}
              >
                <NavIcon icon={icon} /> {label}
              </button>
            ))}
          </div>
          <div className="status-line" aria-live="polite">
            {line.text !== '' && (
              <>
                <Dot on={line.on} /> {line.text}
              </>
            )}
          </div>
        </nav>
        <main className="main" ref={mainRef}>
          <div className="page" key={page}>
            {gone && page !== 'home' && (
              <div className="notice frame gone-notice" role="status">
                {goneWords(gone).notice}
              </div>
            )}
            {stillConnected.length > 0 && <StillConnectedNotice list={stillConnected} />}
            {/* While the program is gone every control of the page rests (a disabled fieldset
                disables each button, field and box in it): a click could only fail. */}
            <fieldset className="page-controls" disabled={Boolean(gone)}>
              {page === 'home' && (
                <HomePage status={status} gone={gone} reloadStatus={reloadStatus} setProtection={setProtection} />
              )}
              {page === 'activity' && <ActivityPage />}
              {page === 'apps' && <AppsPage status={status} />}
              {page === 'where' && <WherePage status={status} />}
              {page === 'devices' && <DevicesPage status={status} />}
              {page === 'settings' && (
                <SettingsPage status={status} reloadStatus={reloadStatus} setProtection={setProtection} />
              )}
            </fieldset>
          </div>
        </main>
      </div>
      {welcome === 'open' && <WelcomeSheet status={status} setProtection={setProtection} close={closeWelcome} />}
      {toastShown && (
        <div
          className={`toast${toastShown.error ? ' error' : ''}`}
          role="status"
          onMouseEnter={() => setToastHovered(true)}
          onMouseLeave={() => setToastHovered(false)}
          onFocus={() => setToastFocused(true)}
          onBlur={(event) => {
            if (!event.currentTarget.contains(event.relatedTarget)) setToastFocused(false);
          }}
        >
          <span>{toastShown.text}</span>
          {toastShown.undo && (
            <button
              type="button"
              className="link toast-undo"
              onClick={() => {
                const undo = toastShown.undo;
                setToastShown(null);
                setToastHovered(false);
                setToastFocused(false);
                undo();
              }}
            >
              Undo
            </button>
          )}
        </div>
      )}
    </AppContext.Provider>
  );
}
