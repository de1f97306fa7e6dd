// useHeldWhile(value, hold) → value, or while hold is true the value it had when hold began.
// A polled table holds its rows while one of its row menus is open, so new or re-sorted rows do
// not move the open menu under the pointer; it takes the newest rows once the menu closes.
import { useState } from 'react';

export function useHeldWhile(value, hold) {
  const [held, setHeld] = useState(value);
  // Follows the value while not holding (a state update during render, which React allows for
  // state derived from props); it stops following the moment hold turns true.
  if (!hold && held !== value) setHeld(value);
  return hold ? held : value;
}
