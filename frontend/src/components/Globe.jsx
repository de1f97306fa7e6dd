// A still globe of land dots seen from above the home position. It stands in until the drawn,
// turning globe arrives, and takes the same properties (home, destinations, selected, draggable,
// fps, label); it fills its box.
const CONTINENTS = [
  // latitude, longitude, half-height, half-width in degrees: rough land masses.
  [48, -100, 22, 32],
  [-15, -60, 24, 14],
  [50, 15, 12, 22],
  [5, 20, 30, 20],
  [48, 90, 22, 50],
  [20, 78, 10, 10],
  [-25, 135, 10, 18],
  [72, -40, 9, 18],
];

const LAND = (() => {
  const points = [];
  for (let lat = -56; lat <= 80; lat += 4.5) {
    const step = 4.5 / Math.max(0.3, Math.cos((lat * Math.PI) / 180));
    for (let lon = -180; lon < 180; lon += step) {
      const land = CONTINENTS.some(([clat, clon, h, w]) => ((lat - clat) / h) ** 2 + ((lon - clon) / w) ** 2 <= 1);
      if (land) points.push([lat, lon]);
    }
  }
  return points;
})();

const RAD = Math.PI / 180;

function project([lat, lon], viewLat, viewLon) {
  const x = Math.cos(lat * RAD) * Math.sin((lon - viewLon) * RAD);
  const y = Math.sin(lat * RAD);
  const z = Math.cos(lat * RAD) * Math.cos((lon - viewLon) * RAD);
  const y2 = y * Math.cos(viewLat * RAD) - z * Math.sin(viewLat * RAD);
  const depth = y * Math.sin(viewLat * RAD) + z * Math.cos(viewLat * RAD);
  return { x: 50 + x * 42, y: 50 - y2 * 42, depth };
}

export function Globe({ home = { lat: 20, lon: 0 }, label, className = '' }) {
  const viewLat = Math.max(-35, Math.min(35, home.lat * 0.6));
  const viewLon = home.lon - 40;
  const dots = LAND.map((point) => project(point, viewLat, viewLon)).filter((dot) => dot.depth > 0);
  const me = project([home.lat, home.lon], viewLat, viewLon);
  return (
    <svg
      className={`globe ${className}`}
      viewBox="0 0 100 100"
      role={label ? 'img' : undefined}
      aria-label={label || undefined}
      aria-hidden={label ? undefined : 'true'}
    >
      {dots.map((dot, i) => (
        <circle key={i} cx={dot.x} cy={dot.y} r="0.9" className="globe-dot" opacity={dot.depth > 0.35 ? 1 : 0.45} />
      ))}
      {me.depth > 0 && <circle cx={me.x} cy={me.y} r="1.6" className="globe-home" />}
    </svg>
  );
}
