import { verdictNote, verdictText, verdictTitle } from '../lib/verdict.js';
import { Dot } from './Dot.jsx';

export function VerdictLabel({ verdict, title }) {
  const { text, blocked } = verdictText(verdict);
  const note = verdictNote(verdict);
  return (
    <span className="verdict" title={verdictTitle(verdict, title)}>
      <Dot on={blocked} />{' '}
      {note ? (
        <span className="verdict-text">
          {text}
          <span className="small bad-note">{note}</span>
        </span>
      ) : (
        text
      )}
    </span>
  );
}
