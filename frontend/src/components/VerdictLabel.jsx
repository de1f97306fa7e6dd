import { verdictText, verdictTitle } from '../lib/verdict.js';
import { Dot } from './Dot.jsx';

export function VerdictLabel({ verdict, title }) {
  const { text, blocked } = verdictText(verdict);
  return (
    <span className="verdict" title={verdictTitle(verdict, title)}>
      <Dot on={blocked} /> {text}
    </span>
  );
}
