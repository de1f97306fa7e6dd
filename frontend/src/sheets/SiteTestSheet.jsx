// The site test's first step. The full test (pause, countdown, pick what to allow) lands with
// the site-test work; until then the sheet explains and closes.
import { useRef } from 'react';
import { Sheet } from '../components/Sheet.jsx';

export function SiteTestSheet({ close }) {
  const primary = useRef(null);
  return (
    <Sheet title="Is a site not working?" onClose={close} initialFocus={primary}>
      <p className="lead">
        Brelvane can stop blocking for a moment so you can test the site. If that fixes it, you can choose what to
        allow from now on.
      </p>
      <div className="sheet-actions">
        <button type="button" className="btn btn-primary" ref={primary} onClick={close}>
          Cancel
        </button>
      </div>
    </Sheet>
  );
}
