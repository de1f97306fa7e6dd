// A modal sheet over a backdrop that covers the whole window. The Escape key closes it; Tab stays
// inside it; the element given by initialFocus (a ref) takes the focus when it opens. It renders
// into the document's body, so no page, transform or stacking order around the component that
// opens it can hold it inside the page or paint over it.
import { useEffect, useEffectEvent, useId, useRef } from 'react';
import { createPortal } from 'react-dom';

// Focuses the element without scrolling to it, and shows the sheet around it from its top: in a
// low window a sheet taller than the window would otherwise open scrolled down to its buttons,
// with its title out of sight.
export function focusAtTop(element) {
  if (!element) return;
  element.focus({ preventScroll: true });
  const sheet = element.closest('.sheet');
  if (sheet) sheet.scrollTop = 0;
}

export function Sheet({ title, titleClass = 'sheet-title', onClose, initialFocus, className = '', ariaLabel, children }) {
  const ref = useRef(null);
  const titleId = useId();

  // The focus moves in once, as the sheet opens, and goes back where it was when it closes.
  const focusInside = useEffectEvent(() => focusAtTop(initialFocus?.current ?? ref.current));
  useEffect(() => {
    const previous = document.activeElement;
    focusInside();
    return () => previous?.focus?.();
  }, []);

  // A click on the backdrop leaves the focus on the page's body, outside the sheet: Escape
  // still closes it from there.
  const close = useEffectEvent(() => onClose());
  useEffect(() => {
    const onKey = (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return;
      if (ref.current?.contains(event.target)) return; // the sheet's own handler has it
      if (event.target !== document.body && event.target !== document.documentElement) return;
      close();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const onKeyDown = (event) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      onClose();
      return;
    }
    if (event.key !== 'Tab') return;
    const focusable = [...ref.current.querySelectorAll('button, input, select, a[href], [tabindex="0"]')].filter(
      (element) => !element.disabled,
    );
    if (focusable.length === 0) return;
    const first = focusable[0];
    const last = focusable[focusable.length - 1];
    if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  };

  return createPortal(
    <div className="backdrop">
      <div
        className={`sheet ${className}`}
        role="dialog"
        aria-modal="true"
        aria-labelledby={title ? titleId : undefined}
        aria-label={title ? undefined : ariaLabel}
        tabIndex={-1}
        ref={ref}
        onKeyDown={onKeyDown}
      >
        {title && (
          <h2 id={titleId} className={titleClass}>
            {title}
          </h2>
        )}
        {children}
      </div>
    </div>,
    document.body,
  );
}
