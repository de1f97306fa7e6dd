// The first-start sheet: what Brelvane does on this computer, in words that fit its protection
// state when the sheet opens (lib/welcome.js), with the one protection button that fits it.
import { useRef, useState } from 'react';
import { Globe } from '../components/Globe.jsx';
import { Sheet } from '../components/Sheet.jsx';
import { homeFromTimeZone } from '../lib/globe.js';
import { welcomeCopy } from '../lib/welcome.js';
import { computerWord } from '../lib/word.js';

export function WelcomeSheet({ setProtection, close, status }) {
  const primary = useRef(null);
  const [home] = useState(homeFromTimeZone);
  // Decided once, as the sheet opens.
  const [copy] = useState(() => welcomeCopy(status?.protection, computerWord(), status?.platform));
  const turn = (on) => {
    setProtection(on);
    close();
  };
  return (
    <Sheet className="welcome-sheet" ariaLabel={copy.title} onClose={close} initialFocus={primary}>
      <div className="welcome-panel" aria-hidden="true">
        <div className="welcome-globe">
          <Globe home={home} fps={20} />
        </div>
      </div>
      <div className="welcome-copy">
        <h2 className="welcome-title">{copy.title}</h2>
        <p className="lead">{copy.lead}</p>
        <ul className="welcome-points">
          {copy.points.map((point) => (
            <li key={point}>{point}</li>
          ))}
        </ul>
        {copy.after && <p className="lead">{copy.after}</p>}
        <div className="sheet-actions">
          {copy.offer === 'off' && (
            <button type="button" className="btn" onClick={() => turn(false)}>
              Turn off protection
            </button>
          )}
          {copy.offer === 'on' && (
            <button type="button" className="btn" onClick={() => turn(true)}>
              Turn on protection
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
