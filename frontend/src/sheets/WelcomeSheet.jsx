// The first-start sheet: protection already works, what it changed, and the way to turn it off.
// Where the system's DNS settings could not be changed it says only what is true: Brelvane is
// ready, and nothing was changed.
import { useRef } from 'react';
import { Globe } from '../components/Globe.jsx';
import { Sheet } from '../components/Sheet.jsx';
import { homeFromTimeZone } from '../lib/globe.js';
import { computerWord } from '../lib/word.js';

export function WelcomeSheet({ setProtection, close, status }) {
  const primary = useRef(null);
  const home = useRef(homeFromTimeZone()).current;
  // Decided once, as the sheet opens.
  const active = useRef(status?.protection?.active !== false).current;
  const word = computerWord();
  const title = active ? `Brelvane is protecting this ${word}` : `Brelvane is ready on this ${word}`;
  return (
    <Sheet className="welcome-sheet" ariaLabel={title} onClose={close} initialFocus={primary}>
      <div className="welcome-panel" aria-hidden="true">
        <div className="welcome-globe">
          <Globe home={home} fps={20} />
        </div>
      </div>
      <div className="welcome-copy">
        <h2 className="welcome-title">{title}</h2>
        <p className="lead">It’s already working. Here’s what it does</p>
        <ul className="welcome-points">
          <li>Blocks ads, trackers and known scam sites in every app.</li>
          {active && (
            <li>
              Changed this computer’s DNS setting and added itself to your login items, so it keeps working after a
              restart.
            </li>
          )}
          <li>Keeps 7 days of history on this computer. It shows sites and how much data moved, never what’s inside.</li>
          <li>Sends allowed lookups, encrypted, to Cloudflare or Quad9.</li>
        </ul>
        {active && <p className="lead">Quitting or turning it off puts your original settings back.</p>}
        <div className="sheet-actions">
          {active && (
            <button
              type="button"
              className="btn"
              onClick={() => {
                setProtection(false);
                close();
              }}
            >
              Turn off protection
            </button>
          )}
          <button type="button" className="btn btn-primary" ref={primary} onClick={close}>
            Got it
          </button>
        </div>
      </div>
    </Sheet>
  );
}
