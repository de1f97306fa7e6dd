import { useRef } from 'react';
import { Sheet } from './Sheet.jsx';

export function ConfirmSheet({ title, text, action, onConfirm, onCancel }) {
  const cancelRef = useRef(null);
  return (
    <Sheet title={title} onClose={onCancel} initialFocus={cancelRef}>
      <p className="lead">{text}</p>
      <div className="sheet-actions">
        <button type="button" className="btn" ref={cancelRef} onClick={onCancel}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" onClick={onConfirm}>
          {action}
        </button>
      </div>
    </Sheet>
  );
}
