import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DotLayer } from '../src/lib/dotLayer.js';

const GREY = [185, 185, 189, 255];

function layer(width, height, radius, rgba = GREY) {
  const pixels = new Uint8ClampedArray(width * height * 4);
  const dots = new DotLayer(pixels, width, height, radius, rgba, 0.45);
  dots.clear();
  return { pixels, dots };
}

// The covered area in pixels and its centre, from the alpha channel.
function coverage(pixels, width) {
  let area = 0;
  let sumX = 0;
  let sumY = 0;
  for (let i = 3; i < pixels.length; i += 4) {
    const a = pixels[i] / 255;
    const p = (i - 3) / 4;
    area += a;
    sumX += a * ((p % width) + 0.5);
    sumY += a * (Math.floor(p / width) + 0.5);
  }
  return { area, x: sumX / area, y: sumY / area };
}

test('a dot covers the area of its disc, centred where it was put, in the dot colour', () => {
  const cases = [
    [0.6, 10, 10],
    [1.04, 10.5, 7.25],
    [1.04, 6.13, 9.87],
    [2.08, 9.99, 10.01],
    [3.5, 8.4, 11.6],
  ];
  for (const [radius, x, y] of cases) {
    const { pixels, dots } = layer(20, 20, radius);
    dots.stamp(x, y, true);
    const shown = coverage(pixels, 20);
    const disc = Math.PI * radius * radius;
    assert.ok(Math.abs(shown.area - disc) < 0.12 * disc + 0.1, `radius ${radius}: area ${shown.area} for ${disc}`);
    assert.ok(Math.hypot(shown.x - x, shown.y - y) < 0.2, `radius ${radius}: centre ${shown.x}, ${shown.y} for ${x}, ${y}`);
    for (let i = 0; i < pixels.length; i += 4) assert.deepEqual([...pixels.subarray(i, i + 3)], GREY.slice(0, 3));
  }
});

test('overlapping dots count once within a pass; the near pass lies over the faint far one', () => {
  const middle = (pixels) => pixels[(5 * 11 + 5) * 4 + 3];
  const cases = [
    ['one far dot', [[false]], 115],
    ['two far dots on one spot', [[false], [false]], 115],
    ['one near dot', [[true]], 255],
    ['far and near on one spot', [[false], [true]], 255],
    ['a half-transparent colour', [[true]], 128, [0, 0, 0, 128]],
  ];
  for (const [name, stamps, alpha, rgba] of cases) {
    const { pixels, dots } = layer(11, 11, 3, rgba);
    for (const [near] of stamps) dots.stamp(5.5, 5.5, near);
    assert.equal(middle(pixels), alpha, name);
  }
  // Two overlapping dots in one pass cover their union: each pixel at least as much as either
  // dot alone, and never more than the pass's opacity, as one filled shape would.
  const alone = [5.5, 5.75].map((x) => {
    const single = layer(11, 11, 2);
    single.dots.stamp(x, 5.5, false);
    return single.pixels;
  });
  const { pixels, dots } = layer(11, 11, 2);
  dots.stamp(5.5, 5.5, false);
  dots.stamp(5.75, 5.5, false);
  for (let i = 3; i < pixels.length; i += 4) {
    assert.ok(pixels[i] >= Math.max(alone[0][i], alone[1][i]) && pixels[i] <= 115, `pixel ${(i - 3) / 4}`);
  }
});

test('dots past the edges are cut off there, and a cleared layer keeps nothing of the last frame', () => {
  // A dot of radius 2.5 reaches two columns or rows into the image from one pixel outside it.
  const cases = [
    ['left', -1, 2, (x) => x <= 1],
    ['right', 7, 2, (x) => x >= 4],
    ['top', 3, -1, (x, y) => y <= 1],
    ['bottom', 3, 5, (x, y) => y >= 2],
  ];
  for (const [side, dotX, dotY, reached] of cases) {
    const { pixels, dots } = layer(6, 4, 2.5);
    dots.stamp(dotX, dotY, true);
    assert.equal(pixels.length, 6 * 4 * 4);
    let touched = 0;
    for (let p = 0; p < 24; p++) {
      if (pixels[p * 4 + 3] === 0) continue;
      touched++;
      assert.ok(reached(p % 6, Math.floor(p / 6)), `${side}: pixel ${p % 6}, ${Math.floor(p / 6)}`);
    }
    assert.ok(touched > 0, side);
  }

  const fresh = layer(8, 8, 1.5);
  fresh.dots.stamp(4.2, 4.6, true);
  const { pixels, dots } = layer(8, 8, 1.5);
  dots.stamp(4.7, 4.1, false);
  dots.stamp(3.9, 4.3, true);
  dots.clear();
  dots.stamp(4.2, 4.6, true);
  assert.deepEqual(pixels, fresh.pixels);
});
