// How a name's verdict and its registrable part read.

const VERDICTS = {
  'blocked-by-list': { text: 'Blocked', blocked: true },
  'blocked-by-rule': { text: 'Blocked by you', blocked: true },
  allowed: { text: 'Allowed by you', blocked: false },
  pass: { text: 'Allowed', blocked: false },
};

export function verdictText(verdict) {
  return VERDICTS[verdict?.state] ?? VERDICTS.pass;
}

// The note under a verdict that says what kind of site a security list blocked, or ''.
export function verdictNote(verdict) {
  return verdict?.state === 'blocked-by-list' && verdict.security ? 'Known scam or malware site' : '';
}

// The tooltip of a verdict. A list block without a list name has nothing to name.
export function verdictTitle(verdict, title) {
  if (verdict?.state === 'blocked-by-list' && verdict.source) {
    return `Blocked by the ${verdict.source} filter`;
  }
  return title || undefined;
}

export function isBlockedState(state) {
  return typeof state === 'string' && state.startsWith('blocked');
}

// Splits a name into the part below its registrable base ("a.b." of "a.b.c.d" with base "c.d")
// and the base; a name that is its base, or does not end with it, has no sub part.
// A name cut after each of its dots ("a.b.c" gives "a.", "b.", "c"), so that a long name can
// break between its labels and never inside one.
export function nameLabels(name) {
  return (name ?? '').match(/[^.]*(\.|$)/g).filter((part) => part !== '');
}

export function splitDomain(domain, base) {
  const name = domain ?? '';
  if (base && name.length > base.length && name.endsWith(base)) {
    return { sub: name.slice(0, name.length - base.length), base };
  }
  return { sub: '', base: name };
}

// What the sheet says before a known scam or malware site is allowed.
export function securityConfirm(domain, source) {
  const list = source ? `the ${source} list` : 'a list';
  return {
    title: `Allow ${domain}?`,
    text: `${domain} is on ${list} of known scam and malware sites. Sites like this steal passwords and payment details or install harmful software. Allow it only if you are sure it is safe.`,
    action: 'Allow anyway',
  };
}

// The per-row rule action for a verdict: what the control offers and what each choice changes.
export function ruleActionFor(domain, base, verdict) {
  switch (verdict?.state) {
    case 'blocked-by-rule':
      return {
        label: 'Unblock',
        choices: [{ domain: verdict.source, kind: null, message: `Unblocked ${verdict.source}`, previous: 'block' }],
      };
    case 'blocked-by-list':
      return {
        label: 'Allow',
        choices: [{ domain, kind: 'allow', message: `Allowed ${domain}`, previous: null }],
        // A name that a scam and malware list blocks is allowed only after the user read why.
        confirm: verdict.security ? securityConfirm(domain, verdict.source) : undefined,
      };
    case 'allowed':
      return {
        label: 'Undo',
        choices: [
          { domain: verdict.source, kind: null, message: `Removed the allow rule for ${verdict.source}`, previous: 'allow' },
        ],
      };
    default: {
      const only = { domain, kind: 'block', message: `Blocked ${domain}`, previous: null };
      if (!base || domain === base) return { label: 'Block', choices: [only] };
      return {
        label: 'Block',
        menu: true,
        choices: [
          { ...only, text: `Only ${domain}` },
          { domain: base, kind: 'block', message: `Blocked ${base}`, previous: null, text: `All of ${base}` },
        ],
      };
    }
  }
}
