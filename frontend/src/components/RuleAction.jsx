// The per-row rule action: what it offers follows the name's current verdict. onMenuOpenChange
// hears when its menu opens and closes (the table holds its rows meanwhile).
import { useRuleChange } from '../hooks/useRuleChange.js';
import { ruleActionFor } from '../lib/verdict.js';
import { MenuButton } from './Menu.jsx';

export function RuleAction({ domain, base, verdict, onMenuOpenChange }) {
  const change = useRuleChange();
  const action = ruleActionFor(domain, base, verdict);
  const run = (choice) => change(choice.domain, choice.kind, choice.message, choice.previous);
  if (action.menu) {
    return (
      <MenuButton
        label={action.label}
        buttonClass="link"
        onOpenChange={onMenuOpenChange}
        items={action.choices.map((choice) => ({ text: choice.text, onSelect: () => run(choice) }))}
      />
    );
  }
  return (
    <button type="button" className="link" onClick={() => run(action.choices[0])}>
      {action.label}
    </button>
  );
}
