export function Dot({ on = false, pass = false }) {
  return <span className={`dot${on ? ' on' : ''}${pass ? ' pass' : ''}`} aria-hidden="true" />;
}
