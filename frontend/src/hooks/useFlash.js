// True when the component first shows and for ms milliseconds after every change of key or ms.
import { useEffect, useState } from 'react';

export function useFlash(key, ms) {
  const [flash, setFlash] = useState(true);
  // A change shows in the same render that brings it, rather than one render late.
  const [shown, setShown] = useState({ key, ms });
  if (!Object.is(shown.key, key) || shown.ms !== ms) {
    setShown({ key, ms });
    setFlash(true);
  }
  useEffect(() => {
    const id = setTimeout(() => setFlash(false), ms);
    return () => clearTimeout(id);
  }, [key, ms]);
  return flash;
}
