// The per-row rule action: what it offers follows the name's current verdict. onMenuOpenChange
// hears when its menu opens and closes (the table holds its rows meanwhile). Allowing a known
// scam or malware site asks first.
import { useState } from 'react';
import { useRuleChange } from '../hooks/useRuleChange.js';
import { ruleActionFor } from '../lib/verdict.js';
import { ConfirmSheet } from './ConfirmSheet.jsx';
import { MenuButton } from './Menu.jsx';

export function RuleAction({ domain, base, verdict, onMenuOpenChange, disabled = false }) {
  const change = useRuleChange();
  const [asking, setAsking] = useState(false);
  const action = ruleActionFor(domain, base, verdict);
  const run = (choice) => change(choice.domain, choice.kind, choice.message, choice.previous);
  if (action.menu) {
    return (
      <MenuButton
        label={action.label}
        buttonClass="link"
        disabled={disabled}
        onOpenChange={onMenuOpenChange}
        items={action.choices.map((choice) => ({ text: choice.text, onSelect: () => run(choice) }))}
      />
    );
  }
  return (
    <>
      <button
        type="button"
        className="link"
        disabled={disabled}
        onClick={() => (action.confirm ? setAsking(true) : run(action.choices[0]))}
      >
        {action.label}
      </button>
      {asking && (
        <ConfirmSheet
          title={action.confirm.title}
          text={action.confirm.text}
          action={action.confirm.action}
          danger
          onConfirm={() => {
            setAsking(false);
            run(action.choices[0]);
          }}
          onCancel={() => setAsking(false)}
        />
      )}
    </>
  );
}
