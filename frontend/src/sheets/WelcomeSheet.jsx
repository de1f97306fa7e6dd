// The first-start sheet. A short form until the full welcome lands: it says protection works
// and offers to turn it off.
import { useRef } from 'react';
import { Sheet } from '../components/Sheet.jsx';
import { computerWord } from '../lib/word.js';

export function WelcomeSheet({ setProtection, close }) {
  const primary = useRef(null);
  return (
    <Sheet title={`Brelvane is protecting this ${computerWord()}`} titleClass="welcome-title" onClose={close} initialFocus={primary}>
      <p className="lead">It’s already working. Here’s what it does</p>
      <div className="sheet-actions">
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
        <button type="button" className="btn btn-primary" ref={primary} onClick={close}>
          Got it
        </button>
      </div>
    </Sheet>
  );
}
