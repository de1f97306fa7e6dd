import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  arcPath,
  buildArcs,
  cameraFor,
  homeFromTimeZone,
  packetPoint,
  drawInProgress,
  frameDue,
  project,
  shorterTurn,
  stepCamera,
  targetFor,
  toVector,
} from '../src/lib/globe.js';
import { GLOBE_DATA } from '../src/lib/globeData.js';

const near = (a, b, eps = 1e-9) => assert.ok(Math.abs(a - b) < eps, `${a} is not ${b}`);
const length = (v) => Math.hypot(v[0], v[1], v[2]);

test('toVector puts latitude up and longitude towards x', () => {
  const cases = [
    [[0, 0], [0, 0, 1]],
    [[0, 90], [1, 0, 0]],
    [[90, 0], [0, 1, 0]],
    [[0, -90], [-1, 0, 0]],
  ];
  for (const [[lat, lon], expected] of cases) {
    toVector(lat, lon).forEach((c, i) => near(c, expected[i]));
  }
});

test('arcPath: 49 points, ends on the unit sphere, lifted at the middle by the angle', () => {
  const a = { lat: 52.5, lon: 13.4 };
  const b = { lat: 40.7, lon: -74 };
  const path = arcPath(a, b);
  assert.equal(path.length, 147);
  const start = [path[0], path[1], path[2]];
  const end = [path[144], path[145], path[146]];
  near(length(start), 1);
  near(length(end), 1);
  toVector(a.lat, a.lon).forEach((c, i) => near(start[i], c));
  toVector(b.lat, b.lon).forEach((c, i) => near(end[i], c));
  const va = toVector(a.lat, a.lon);
  const vb = toVector(b.lat, b.lon);
  const angle = Math.acos(va[0] * vb[0] + va[1] * vb[1] + va[2] * vb[2]);
  const middle = [path[72], path[73], path[74]];
  near(length(middle), 1 + 0.02 + 0.05 * angle);
});

test('arcPath of a point to itself stays put', () => {
  const path = arcPath({ lat: 10, lon: 20 }, { lat: 10, lon: 20 });
  assert.ok(path.every(Number.isFinite));
  near(length([path[72], path[73], path[74]]), 1.02);
});

test('homeFromTimeZone: a listed zone, an alias, and the offset fallback', () => {
  assert.deepEqual(homeFromTimeZone('Europe/Berlin', -60), { lat: 52.5, lon: 13.4 });
  assert.deepEqual(homeFromTimeZone('Asia/Calcutta', -330), homeFromTimeZone('Asia/Kolkata', -330));
  // UTC+2 is 120 minutes east, which the platform gives as -120.
  assert.deepEqual(homeFromTimeZone('Nowhere/Unknown', -120), { lat: 20, lon: 30 });
  assert.deepEqual(homeFromTimeZone(undefined, 300), { lat: 20, lon: -75 });
});

test('the camera turns the shorter way, even after a long spin', () => {
  near(shorterTurn(10, 350), -20);
  near(shorterTurn(350, 10), 20);
  near(shorterTurn(3610, 10), 0);
  // After ten spins past the target's longitude, the turn is a small step back, not ten turns.
  const view = { lon: 3600 + 30, lat: 0 };
  const target = targetFor({ lat: 48, lon: 2 });
  near(target.lat, 38.4);
  const { view: next } = stepCamera(view, target, { reduced: false, dragging: false, spinAllowed: false });
  near(next.lon, 3630 + shorterTurn(3630, 2) * 0.08);
  assert.ok(next.lon < view.lon);
  // Reduced motion lands on the target in one step, and the next frame drops it.
  const options = { reduced: true, dragging: false, spinAllowed: true };
  const jump = stepCamera(view, target, options);
  near(shorterTurn(jump.view.lon, 2), 0);
  assert.equal(stepCamera(jump.view, jump.target, options).target, null);
});

test('the camera spins only when allowed and never under reduced motion or a drag', () => {
  const view = { lon: 0, lat: 10 };
  const step = (options) => stepCamera(view, null, options).view.lon;
  near(step({ reduced: false, dragging: false, spinAllowed: true }), 0.08);
  assert.equal(step({ reduced: true, dragging: false, spinAllowed: true }), 0);
  assert.equal(step({ reduced: false, dragging: true, spinAllowed: true }), 0);
  assert.equal(step({ reduced: false, dragging: false, spinAllowed: false }), 0);
});

test('projection: the point under the camera faces the viewer at the centre; its antipode is behind', () => {
  const view = { lon: 30, lat: 20 };
  const camera = cameraFor(view);
  const out = {};
  const front = toVector(20, 30);
  project(front[0], front[1], front[2], camera, 100, 200, 150, out);
  near(out.x, 200);
  near(out.y, 150);
  near(out.depth, 1);
  const back = toVector(-20, 210);
  project(back[0], back[1], back[2], camera, 100, 200, 150, out);
  near(out.depth, -1);
  // North of the centre is drawn above it.
  const north = toVector(30, 30);
  project(north[0], north[1], north[2], camera, 100, 200, 150, out);
  assert.ok(out.y < 150 && out.depth > 0);
});

test('arcs: at most 16, none for a code without a centroid, widths by traffic, offsets by position', () => {
  const home = { lat: 52.5, lon: 13.4 };
  const rows = [
    { code: 'US', sent: 900, received: 100 },
    { code: 'ZZ', sent: 10, received: 0 },
    { code: 'FR', sent: 250, received: 0 },
    ...Array.from({ length: 20 }, () => ({ code: 'JP', sent: 1, received: 0 })),
  ];
  const arcs = buildArcs(home, rows);
  assert.equal(arcs.length, 15);
  assert.deepEqual(arcs.slice(0, 2).map((arc) => arc.code), ['US', 'FR']);
  near(arcs[0].width, 2.2);
  near(arcs[1].width, 0.6 + 1.6 * 0.5);
  near(arcs[1].offset, 0.74);
  assert.deepEqual(buildArcs(home, null), []);
});

test('draw-in eases out per arc, and reduced motion shows everything at once', () => {
  assert.equal(drawInProgress(1000, 1000, 0, false), 0);
  near(drawInProgress(1450, 1000, 0, false), 1 - 0.5 ** 3);
  assert.equal(drawInProgress(1000 + 180 * 3, 1000, 3, false), 0);
  assert.equal(drawInProgress(5000, 1000, 3, false), 1);
  assert.equal(drawInProgress(1000, 1000, 7, true), 1);
  assert.equal(packetPoint(0, 0.37, true), Math.floor(((0.6 + 0.37) % 1) * 48));
  assert.equal(packetPoint(1300, 0, false), 24);
});

test('land dots lie on land and in the sampled band of latitudes', () => {
  const { dots } = GLOBE_DATA;
  const dotNear = (lat, lon) => {
    for (let i = 0; i < dots.length; i += 2) {
      if (Math.abs(dots[i] - lat) <= 1 && Math.abs(shorterTurn(dots[i + 1], lon)) <= 1.5) return true;
    }
    return false;
  };
  const places = [
    ['Paris', 48.9, 2.3, true],
    ['Cairo', 30, 31.2, true],
    ['Denver', 39.7, -105, true],
    ['Novosibirsk', 55, 82.9, true],
    ['Alice Springs', -23.7, 133.9, true],
    ['Manaus', -3.1, -60, true],
    ['the middle of the Pacific', 0, -150, false],
    ['the South Atlantic', -30, -15, false],
    ['the Indian Ocean', -20, 80, false],
  ];
  for (const [name, lat, lon, land] of places) assert.equal(dotNear(lat, lon), land, name);
  for (let i = 0; i < dots.length; i += 2) {
    assert.ok(dots[i] >= -55.2 && dots[i] <= 83.1 && Math.abs(dots[i + 1]) <= 180, `${dots[i]}, ${dots[i + 1]}`);
  }
});

test('the frame cap draws every n-th display frame, whatever their rounding', () => {
  // Display frame times as the browser gives them: rounded to a tenth of a millisecond.
  const displayFrames = (hz, seconds) =>
    Array.from({ length: hz * seconds }, (_, i) => Math.round(((i * 1000) / hz + 0.04 * Math.sin(i)) * 10) / 10);
  const cases = [
    [60, 30, 30],
    [60, 20, 20],
    [60, 12, 12],
    [120, 30, 30],
    [50, 30, 25],
    [30, 30, 30],
  ];
  for (const [hz, fps, drawn] of cases) {
    let last = -Infinity;
    let frames = 0;
    for (const t of displayFrames(hz, 10)) {
      if (!frameDue(t, last, fps)) continue;
      frames++;
      last = t;
    }
    assert.equal(frames, drawn * 10, `${hz} Hz display, ${fps} fps cap`);
  }
});
