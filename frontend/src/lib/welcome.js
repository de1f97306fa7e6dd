// The welcome sheet's words. They say only what is true of this computer when the sheet opens:
// protection on (what it changed and how to undo it), ready but off, or not possible here
// (Brelvane answers for what is pointed at it but cannot change this computer's DNS settings).
// offer: the one protection button beside "Got it": "off", "on" or null.

const HISTORY = 'Keeps 7 days of history on this computer. It shows sites and how much data moved, never what’s inside.';
const UPSTREAMS = 'Sends allowed lookups, encrypted, to Cloudflare or Quad9.';

// platform: the status's "platform"; Linux has no login items, it starts the program at log-in.
export function welcomeCopy(protection, word, platform) {
  if (protection?.active) {
    const startsAtLogin =
      platform === 'linux' ? 'set itself to start when you log in' : 'added itself to your login items';
    return {
      title: `Brelvane is protecting this ${word}`,
      lead: 'It’s already working. Here’s what it does',
      points: [
        'Blocks ads, trackers and known scam sites in every app.',
        `Changed this computer’s DNS setting and ${startsAtLogin}, so it keeps working after a restart.`,
        HISTORY,
        UPSTREAMS,
      ],
      after: 'Quitting or turning it off puts your original settings back.',
      offer: 'off',
    };
  }
  if (protection?.supported === false) {
    return {
      title: `Brelvane is running on this ${word}`,
      lead: `It can’t change this ${word}’s DNS settings, so it protects only the devices and apps you point at it`,
      points: [
        `Answers DNS for devices and apps set to use this ${word}’s address, and blocks ads, trackers and known scam sites for them.`,
        'Keeps 7 days of their history on this computer. It shows sites and how much data moved, never what’s inside.',
        UPSTREAMS,
        `Leaves this ${word}’s own DNS settings as they are. Devices shows how to point a phone or tablet at Brelvane.`,
      ],
      after: null,
      offer: null,
    };
  }
  return {
    title: `Brelvane is ready on this ${word}`,
    lead: 'Protection isn’t on yet. Here’s what it does once it is',
    points: [
      'Blocks ads, trackers and known scam sites in every app.',
      'Changes this computer’s DNS setting when you turn it on, and puts your original settings back when you turn it off.',
      HISTORY,
      UPSTREAMS,
    ],
    after: null,
    offer: 'on',
  };
}
