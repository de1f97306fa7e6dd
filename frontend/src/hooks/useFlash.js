// True when the component first shows and for ms milliseconds after every change of key or ms.
import { useEffect, useState } from 'react';

export function useFlash(key, ms) {
  const [flash, setFlash] = useState(true);
  useEffect(() => {
    setFlash(true);
    const id = setTimeout(() => setFlash(false), ms);
    return () => clearTimeout(id);
  }, [key, ms]);
  return flash;
}
