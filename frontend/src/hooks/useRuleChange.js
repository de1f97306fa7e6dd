// change(domain, kind, message, previous): sets the rule, asks every poll to load again and
// offers an undo that puts the previous rule back.
import { useCallback, useContext } from 'react';
import { AppContext } from '../context.js';
import { api, errorText } from '../lib/bridge.js';

export function useRuleChange() {
  const { toast, bump } = useContext(AppContext);
  return useCallback(
    async (domain, kind, message, previous) => {
      try {
        await api.setRule(domain, kind);
      } catch (failure) {
        toast({ text: errorText(failure), error: true });
        return;
      }
      bump();
      toast({
        text: message,
        undo: async () => {
          try {
            await api.setRule(domain, previous);
          } catch (failure) {
            toast({ text: errorText(failure), error: true });
          }
          bump();
        },
      });
    },
    [toast, bump],
  );
}
