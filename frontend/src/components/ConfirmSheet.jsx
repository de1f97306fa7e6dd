import { useRef } from 'react';
import { Sheet } from './Sheet.jsx';

// danger: the action destroys or exposes something (deleting, removing, allowing a scam site), so
// its button takes the danger colour.
export function ConfirmSheet({ title, text, action, onConfirm, onCancel, danger = false }) {
  const cancelRef = useRef(null);
  return (
    <Sheet title={title} onClose={onCancel} initialFocus={cancelRef}>
      <p className="lead">{text}</p>
      <div className="sheet-actions">
        <button type="button" className="btn" ref={cancelRef} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className={danger ? 'btn btn-danger' : 'btn btn-primary'} onClick={onConfirm}>
          {action}
        </button>
      </div>
    </Sheet>
  );
}
