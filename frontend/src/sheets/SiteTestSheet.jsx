// The site test: blocking goes off for a moment, the user reloads the site that failed, and the
// normally blocked names it used can be allowed. The steps and timers live in lib/siteTest.js.
import { useContext, useEffect, useRef, useState } from 'react';
import { AppContext } from '../context.js';
import { api } from '../lib/bridge.js';
import { formatCount } from '../lib/format.js';
import { createSiteTest, pickGroups, sitesCount } from '../lib/siteTest.js';
import { Checkbox } from '../components/Checkbox.jsx';
import { SiteLabel } from '../components/DomainLabel.jsx';
import { focusAtTop, Sheet } from '../components/Sheet.jsx';

export function SiteTestSheet({ reloadStatus, close }) {
  const { toast, bump } = useContext(AppContext);
  const [state, setState] = useState(null);
  // One test for the life of the sheet; its steps reach the render through setState.
  const [test] = useState(() => createSiteTest({ api, toast, reloadStatus, bump, close }, setState));
  const shown = state ?? test.state;
  // Going away while the test runs (the page under the sheet replaced) resumes blocking.
  useEffect(() => () => test.leave(), [test]);
  const primary = useRef(null);
  const first = useRef(null);

  // At every step change after the first, the primary button, else the first, takes the focus.
  const focusKey = `${shown.step}|${shown.ended}`;
  const opened = useRef(false);
  useEffect(() => {
    if (!opened.current) {
      opened.current = true;
      return;
    }
    focusAtTop(primary.current ?? first.current);
  }, [focusKey]);

  const view = stepView(shown, test);
  return (
    <Sheet
      title={view.title}
      onClose={() => test.close()}
      initialFocus={primary}
      className={shown.step === 'pick' ? 'pick-sheet' : ''}
    >
      {view.body}
      {view.buttons.length > 0 && (
        <div className="sheet-actions">
          {view.buttons.map((button, i) => {
            const isPrimary = i === view.buttons.length - 1;
            return (
              <button
                type="button"
                key={button.label}
                className={`btn${isPrimary ? ' btn-primary' : ''}`}
                ref={isPrimary ? primary : i === 0 ? first : undefined}
                disabled={button.disabled}
                onClick={button.onClick}
              >
                {button.label}
              </button>
            );
          })}
        </div>
      )}
    </Sheet>
  );
}

function stepView(state, test) {
  const close = () => test.close();
  switch (state.step) {
    case 'waiting':
      return {
        title: 'Blocking is off',
        body: (
          <>
            <p className="lead">Getting ready. Don’t reload the site yet</p>
            <p className="countdown" role="timer" aria-live="polite">
              {state.countdown}
            </p>
          </>
        ),
        buttons: [{ label: 'Cancel test', onClick: close }],
      };
    case 'reload':
      return state.ended
        ? {
            title: 'The test has ended',
            body: (
              <p className="lead">
                Blocking came back on after 3 minutes. If you reloaded the site before then, Brelvane can still show
                what it used. Otherwise, start the test again.
              </p>
            ),
            buttons: [
              { label: 'Start again', onClick: () => test.start() },
              { label: 'It worked, show what it used', onClick: () => test.itWorked() },
            ],
          }
        : {
            title: 'Reload the site now',
            body: (
              <p className="lead">
                Go to the site that wasn’t working, reload it, and try whatever failed. Then come back here. Blocking
                stays off for up to 3 minutes.
              </p>
            ),
            buttons: [
              { label: 'It still doesn’t work', onClick: () => test.stillFails() },
              { label: 'It works now', onClick: () => test.itWorked() },
            ],
          };
    case 'finding':
      return { title: 'Checking what the site used', body: <p className="lead">Blocking comes back on in a moment</p>, buttons: [] };
    case 'pick':
      return {
        title: 'Choose what to allow',
        body: (
          <>
            <p className="lead">
              These are normally blocked and were used during your test. Allowing them should keep the site working.
            </p>
            <ul className="pick-list">
              {pickGroups(state.hits).map(({ key, hit, domains }) => (
                <li key={key}>
                  <Checkbox
                    checked={domains.every((d) => state.ticked.includes(d))}
                    onChange={() => test.toggleAll(domains)}
                  >
                    <span className="pick-site">
                      <SiteLabel domain={hit.domain} base={hit.base} company={hit.company} />
                      {domains.length > 1 && (
                        <span className="small ink-3" title={domains.join('\n')}>
                          and {formatCount(domains.length - 1)} more
                        </span>
                      )}
                      {hit.security && <span className="small bad-note">Known scam or malware site</span>}
                      {hit.blockedByYou && <span className="small ink-3">You blocked this one yourself</span>}
                    </span>
                  </Checkbox>
                </li>
              ))}
            </ul>
            <p className="small ink-3">
              Other apps running during the test may appear here too. Allowed sites stop being blocked everywhere, not
              just on this site.
            </p>
          </>
        ),
        buttons: [
          { label: 'Keep blocking', onClick: close },
          { label: `Allow ${sitesCount(state.ticked.length)}`, onClick: () => test.allow(), disabled: state.ticked.length === 0 },
        ],
      };
    case 'nothing':
      return {
        title: 'Nothing needed allowing',
        body: (
          <p className="lead">
            The site didn’t use anything Brelvane blocks, so it may have been a brief problem. Blocking is back on. If it
            fails again, reload the site during the test.
          </p>
        ),
        buttons: [{ label: 'Done', onClick: close }],
      };
    case 'notus':
      return {
        title: 'Brelvane probably isn’t the cause',
        body: (
          <p className="lead">
            The site still failed with blocking off, so the problem is likely the site or your connection. Blocking is
            back on.
          </p>
        ),
        buttons: [{ label: 'Done', onClick: close }],
      };
    case 'done':
      return {
        title: `Allowed ${sitesCount(state.allowed.length)}`,
        body: (
          <>
            <p className="lead">
              Blocking is back on for everything else. You can change this anytime in Settings, under Your sites.
            </p>
            <p className="lead">Still not working? Wait a minute and reload the site, or quit and reopen your browser.</p>
          </>
        ),
        buttons: [
          { label: 'Undo', onClick: () => test.undo() },
          { label: 'Done', onClick: () => test.finish() },
        ],
      };
    default:
      return {
        title: 'Is a site not working?',
        body: (
          <p className="lead">
            Brelvane can stop blocking for a moment so you can test the site. If that fixes it, you can choose what to
            allow from now on.
          </p>
        ),
        buttons: [
          { label: 'Cancel', onClick: close },
          { label: 'Start test', onClick: () => test.start() },
        ],
      };
  }
}
