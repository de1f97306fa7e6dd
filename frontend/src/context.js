// The value the root shares with every component: devices, toast, go, changed, bump,
// and gone (null while the program answers, else why it cannot be reached).
import { createContext } from 'react';

export const AppContext = createContext({
  devices: [],
  toast: () => {},
  go: () => {},
  changed: 0,
  bump: () => {},
  gone: null,
});
