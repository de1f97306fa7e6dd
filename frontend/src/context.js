// The value the root shares with every component: devices, toast, go, changed and bump.
import { createContext } from 'react';

export const AppContext = createContext({
  devices: [],
  toast: () => {},
  go: () => {},
  changed: 0,
  bump: () => {},
});
