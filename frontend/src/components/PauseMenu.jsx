import { useContext } from 'react';
import { AppContext } from '../context.js';
import { api, errorText } from '../lib/bridge.js';
import { MenuButton } from './Menu.jsx';

export function PauseMenu({ reloadStatus }) {
  const { toast } = useContext(AppContext);
  const pause = async (minutes) => {
    try {
      await api.pause(minutes);
    } catch (failure) {
      toast({ text: errorText(failure), error: true });
    }
    reloadStatus();
  };
  return (
    <MenuButton
      label="Pause"
      items={[
        { text: 'For 5 minutes', onSelect: () => pause(5) },
        { text: 'For 1 hour', onSelect: () => pause(60) },
      ]}
    />
  );
}
