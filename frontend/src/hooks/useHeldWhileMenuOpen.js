// useHeldWhileMenuOpen(value) → [shown, onMenuOpenChange]: shown is value, or while a row menu
// is open the value it had when the menu opened. A polled table passes onMenuOpenChange to its
// row menus, so new or re-sorted rows do not move an open menu under the pointer; it takes the
// newest rows once the menu closes.
import { useState } from 'react';

export function useHeldWhileMenuOpen(value) {
  const [menuOpen, setMenuOpen] = useState(false);
  const [held, setHeld] = useState(value);
  // Follows the value while no menu is open (a state update during render, which React allows
  // for state derived from props); it stops following the moment a menu opens.
  if (!menuOpen && held !== value) setHeld(value);
  return [menuOpen ? held : value, setMenuOpen];
}
