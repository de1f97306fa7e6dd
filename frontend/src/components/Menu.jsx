// A button that opens a small menu below it, aligned to its right edge; near the bottom of the
// window, where the menu would fall outside it, the menu opens above the button instead. The menu
// closes when an item is chosen, on a mouse press outside it and on the Escape key.
import { useEffect, useEffectEvent, useRef, useState } from 'react';

// A menu's height: its items, its inner spacing and its border.
const MENU_ITEM_PX = 36;
const MENU_FRAME_PX = 10;
const MENU_GAP_PX = 4;

// Whether a menu of n items under the button would reach past the window's bottom edge while it
// fits above the button.
export function opensUpward(buttonRect, n, windowHeight) {
  const height = n * MENU_ITEM_PX + MENU_FRAME_PX + MENU_GAP_PX;
  return buttonRect.bottom + height > windowHeight && buttonRect.top - height >= 0;
}

export function MenuButton({ label, items, buttonClass = 'btn', onOpenChange, disabled = false }) {
  const [open, setOpen] = useState(false);
  const [upward, setUpward] = useState(false);
  const wrapRef = useRef(null);
  const buttonRef = useRef(null);
  const menuRef = useRef(null);

  const change = (next) => {
    setOpen(next);
    onOpenChange?.(next);
  };

  const shut = useEffectEvent(() => change(false));
  useEffect(() => {
    if (!open) return undefined;
    const onPress = (event) => {
      if (!wrapRef.current?.contains(event.target)) shut();
    };
    const onKey = (event) => {
      if (event.key === 'Escape') {
        event.stopPropagation();
        shut();
        buttonRef.current?.focus();
      }
    };
    document.addEventListener('mousedown', onPress);
    document.addEventListener('keydown', onKey, true);
    menuRef.current?.querySelector('[role="menuitem"]')?.focus();
    return () => {
      document.removeEventListener('mousedown', onPress);
      document.removeEventListener('keydown', onKey, true);
    };
  }, [open]);

  const onMenuKey = (event) => {
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    event.preventDefault();
    const entries = [...menuRef.current.querySelectorAll('[role="menuitem"]')];
    const at = entries.indexOf(document.activeElement);
    const step = event.key === 'ArrowDown' ? 1 : -1;
    entries[(at + step + entries.length) % entries.length]?.focus();
  };

  return (
    <span className={`menu-wrap${open ? ' open' : ''}`} ref={wrapRef}>
      <button
        type="button"
        ref={buttonRef}
        className={buttonClass}
        aria-haspopup="menu"
        aria-expanded={open}
        disabled={disabled}
        onClick={() => {
          const rect = buttonRef.current?.getBoundingClientRect();
          if (!open && rect) setUpward(opensUpward(rect, items.length, window.innerHeight));
          change(!open);
        }}
      >
        {label}
      </button>
      {open && (
        <div className={`menu${upward ? ' up' : ''}`} role="menu" ref={menuRef} onKeyDown={onMenuKey}>
          {items.map((item) => (
            <button
              type="button"
              role="menuitem"
              key={item.text}
              className="menu-item"
              onClick={() => {
                change(false);
                item.onSelect();
              }}
            >
              {item.text}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
