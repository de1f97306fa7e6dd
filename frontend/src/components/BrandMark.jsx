// Nine dots on a 16 px grid; the top middle one in the accent colour.
const STOPS = [2.5, 8, 13.5];

export function BrandMark() {
  return (
    <svg className="brand-mark" width="16" height="16" viewBox="0 0 16 16" aria-hidden="true">
      {STOPS.map((y) =>
        STOPS.map((x) => (
          <circle key={`${x}-${y}`} cx={x} cy={y} r="2" className={x === 8 && y === 2.5 ? 'accent' : undefined} />
        )),
      )}
    </svg>
  );
}
