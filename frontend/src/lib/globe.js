// The globe's geometry, kept apart from the canvas so it can be tested: unit vectors, lifted
// great-circle arcs, the guess of home from the time zone, the camera's turn and the projection.
import { GLOBE_DATA } from './globeData.js';

export const ZONE_ALIASES = {
  'Asia/Calcutta': 'Asia/Kolkata',
  'Asia/Saigon': 'Asia/Ho_Chi_Minh',
  'Asia/Katmandu': 'Asia/Kathmandu',
};

export const WHERE_LIST_LIMIT = 12;
export const MAX_ARCS = 16;
export const ARC_STEPS = 48;
export const DEFAULT_GLOBE_LABEL = 'A globe showing the countries your data reached';

const RAD = Math.PI / 180;

export function toVector(lat, lon) {
  const c = Math.cos(lat * RAD);
  return [c * Math.sin(lon * RAD), Math.sin(lat * RAD), c * Math.cos(lon * RAD)];
}

// The land points as unit vectors, made once when the script loads.
export const LAND_POINTS = (() => {
  const { dots } = GLOBE_DATA;
  const points = new Float32Array((dots.length / 2) * 3);
  for (let i = 0, j = 0; i < dots.length; i += 2, j += 3) {
    const [x, y, z] = toVector(dots[i], dots[i + 1]);
    points[j] = x;
    points[j + 1] = y;
    points[j + 2] = z;
  }
  return points;
})();

// 49 points of the great circle from a to b, as 147 numbers, lifted at the middle by 2 % plus
// 5 % per radian of the angle between them.
export function arcPath(a, b) {
  const n = toVector(a.lat, a.lon);
  const r = toVector(b.lat, b.lon);
  const dot = n[0] * r[0] + n[1] * r[1] + n[2] * r[2];
  const angle = Math.acos(Math.min(1, Math.max(-1, dot)));
  const s = Math.sin(angle) || 1;
  // Between a point and itself the weights tend to 1 - t and t; the sines would give 0 and put
  // the whole arc at the centre of the earth.
  const same = angle < 1e-9;
  const path = new Float64Array((ARC_STEPS + 1) * 3);
  for (let k = 0; k <= ARC_STEPS; k++) {
    const t = k / ARC_STEPS;
    const wa = same ? 1 - t : Math.sin((1 - t) * angle) / s;
    const wb = same ? t : Math.sin(t * angle) / s;
    const lift = 1 + Math.sin(Math.PI * t) * (0.02 + 0.05 * angle);
    for (let c = 0; c < 3; c++) path[k * 3 + c] = (wa * n[c] + wb * r[c]) * lift;
  }
  return path;
}

// Where the user probably is, from the time zone alone: nothing about the location leaves the
// computer. A zone missing from the table sits on latitude 20 at its offset's longitude.
export function homeFromTimeZone(
  zone = currentTimeZone(),
  offsetMinutesWest = new Date().getTimezoneOffset(),
) {
  const position = GLOBE_DATA.zones[zone] ?? GLOBE_DATA.zones[ZONE_ALIASES[zone]];
  if (position) return { lat: position[0], lon: position[1] };
  return { lat: 20, lon: (-offsetMinutesWest / 60) * 15 };
}

function currentTimeZone() {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone;
  } catch {
    return undefined;
  }
}

export function countryCentroid(code) {
  const position = GLOBE_DATA.countries[code];
  return position ? { lat: position[0], lon: position[1] } : null;
}

let regionNames = null;

// The region's name in the user's language, else the code itself.
export function countryName(code) {
  try {
    regionNames ??= new Intl.DisplayNames(undefined, { type: 'region' });
    return regionNames.of(code) || code;
  } catch {
    return code;
  }
}

export function initialView(home) {
  return { lon: home.lon - 40, lat: clamp(home.lat * 0.6, -35, 35) };
}

export function targetFor(centroid) {
  return { lon: centroid.lon, lat: clamp(centroid.lat * 0.8, -40, 40) };
}

// The difference from one longitude to another, the shorter way round, in [-180, 180).
export function shorterTurn(from, to) {
  return ((((to - from + 180) % 360) + 360) % 360) - 180;
}

// One frame of the camera: towards the target while there is one, else the slow spin when it is
// allowed. Returns the new view and the target (null once reached).
export function stepCamera(view, target, { reduced, dragging, spinAllowed }) {
  if (target && !dragging) {
    const step = reduced ? 1 : 0.08;
    const d = shorterTurn(view.lon, target.lon);
    const next = { lon: view.lon + d * step, lat: view.lat + (target.lat - view.lat) * step };
    return { view: next, target: Math.abs(d) < 0.1 ? null : target };
  }
  if (!reduced && !dragging && spinAllowed) return { view: { ...view, lon: view.lon + 0.08 }, target };
  return { view, target };
}

// The camera's two turns as sines and cosines, computed once a frame.
export function cameraFor(view) {
  return {
    cosLon: Math.cos(-view.lon * RAD),
    sinLon: Math.sin(-view.lon * RAD),
    cosLat: Math.cos(view.lat * RAD),
    sinLat: Math.sin(view.lat * RAD),
  };
}

// A vector turned by -longitude about the vertical axis and by the latitude about the horizontal
// one; depth above 0 faces the viewer. Writes into out to spare an allocation per dot.
export function project(x, y, z, camera, R, cx, cy, out) {
  const x1 = x * camera.cosLon + z * camera.sinLon;
  const z1 = -x * camera.sinLon + z * camera.cosLon;
  const y2 = y * camera.cosLat - z1 * camera.sinLat;
  out.depth = y * camera.sinLat + z1 * camera.cosLat;
  out.x = cx + x1 * R;
  out.y = cy - y2 * R;
  return out;
}

// The arcs for the first destinations that have a centroid, widest for the most traffic.
export function buildArcs(home, destinations) {
  const rows = (destinations ?? []).slice(0, MAX_ARCS);
  const max = Math.max(1, ...rows.map(total));
  const arcs = [];
  rows.forEach((row, position) => {
    const centroid = countryCentroid(row.code);
    if (!centroid) return;
    arcs.push({
      code: row.code,
      path: arcPath(home, centroid),
      width: 0.6 + 1.6 * Math.sqrt(total(row) / max),
      offset: 0.37 * position,
      end: toVector(centroid.lat, centroid.lon),
    });
  });
  return arcs;
}

export function total(row) {
  return (Number(row.sent) || 0) + (Number(row.received) || 0);
}

// How much of arc i is drawn at time t (ms) when the arcs started drawing at start.
export function drawInProgress(t, start, i, reduced) {
  if (reduced) return 1;
  const c = clamp((t - start - 180 * i) / 900, 0, 1);
  return 1 - (1 - c) ** 3;
}

// Whether a frame is due at time t (ms) when the last was drawn at lastFrame, under a cap of fps
// frames a second. The display's frames come at a steady rate, but their times are rounded and
// jitter by a fraction of a millisecond, so waiting the full 1000 / fps ms would often skip one
// more display frame (a 30 fps cap drew about 22 frames a second on a 60 Hz display). A tenth
// of the interval is left for that.
export function frameDue(t, lastFrame, fps) {
  return t - lastFrame >= (1000 / fps) * 0.9;
}

// The point of the arc where its packet stands at time t.
export function packetPoint(t, offset, reduced) {
  const f = reduced ? (0.6 + offset) % 1 : (t / 2600 + offset) % 1;
  return Math.floor(f * ARC_STEPS);
}

export function clamp(x, low, high) {
  return Math.min(high, Math.max(low, x));
}
