// The globe's land dots, written straight into the pixels of an image that is then put on the
// canvas in one go. A canvas that draws in software fills thousands of tiny circles slowly (most
// of a frame went there); marking ready-made discs into the pixels costs a small fraction.
//
// It looks the same as filling the dots as two paths, the far ring faint and the near side
// full: each pixel holds 4 × 4 sample points per pass, a disc sets the samples it covers, and a
// pixel's coverage is the share of its samples set, so dots that overlap count once within a
// pass as they do in one filled path. The two passes then combine as drawing one over the other.

const GRID = 4; // samples per side of a pixel; a dot's centre is placed to a quarter of a pixel
const SAMPLES = GRID * GRID;

// Set bits in each 16-bit sample mask.
const SET_BITS = (() => {
  const counts = new Uint8Array(1 << SAMPLES);
  for (let mask = 1; mask < counts.length; mask++) counts[mask] = (mask & 1) + counts[mask >> 1];
  return counts;
})();

// For each of the GRID × GRID centre positions inside a pixel, the sample mask of a disc of the
// radius over a square of size × size pixels whose middle pixel holds the centre.
export function discMasks(radius) {
  const half = Math.ceil(radius);
  const size = 2 * half + 1;
  const masks = [];
  for (let qy = 0; qy < GRID; qy++) {
    for (let qx = 0; qx < GRID; qx++) {
      const cx = half + (qx + 0.5) / GRID;
      const cy = half + (qy + 0.5) / GRID;
      const disc = new Uint16Array(size * size);
      for (let py = 0; py < size; py++) {
        for (let px = 0; px < size; px++) {
          let mask = 0;
          for (let sy = 0; sy < GRID; sy++) {
            for (let sx = 0; sx < GRID; sx++) {
              const dx = px + (sx + 0.5) / GRID - cx;
              const dy = py + (sy + 0.5) / GRID - cy;
              if (dx * dx + dy * dy <= radius * radius) mask |= 1 << (sy * GRID + sx);
            }
          }
          disc[py * size + px] = mask;
        }
      }
      masks.push(disc);
    }
  }
  return { half, size, masks };
}

// Dots of one colour (rgba, 0 to 255 each) on a transparent image of width × height pixels,
// RGBA and not premultiplied as in ImageData. Every pixel keeps the dot colour; only its alpha
// changes. Far dots are drawn at farOpacity.
export class DotLayer {
  constructor(pixels, width, height, radius, rgba, farOpacity) {
    this.pixels = pixels;
    this.width = width;
    this.height = height;
    this.disc = discMasks(radius);
    this.far = new Uint16Array(width * height);
    this.near = new Uint16Array(width * height);
    // The alpha of a pixel by the number of its samples set in the far and the near pass.
    this.alpha = new Uint8ClampedArray((SAMPLES + 1) * (SAMPLES + 1));
    const colourAlpha = rgba[3] / 255;
    for (let far = 0; far <= SAMPLES; far++) {
      for (let near = 0; near <= SAMPLES; near++) {
        const under = (far / SAMPLES) * farOpacity * colourAlpha;
        const over = (near / SAMPLES) * colourAlpha;
        this.alpha[far * (SAMPLES + 1) + near] = Math.round((over + under * (1 - over)) * 255);
      }
    }
    const transparent = new Uint8ClampedArray([rgba[0], rgba[1], rgba[2], 0]);
    this.transparentPixel = new Uint32Array(transparent.buffer)[0];
    this.words = new Uint32Array(pixels.buffer, pixels.byteOffset, width * height);
  }

  clear() {
    this.words.fill(this.transparentPixel);
    this.far.fill(0);
    this.near.fill(0);
  }

  // A dot centred at (x, y) in pixels, in the near pass or the far one.
  stamp(x, y, near) {
    const { half, size, masks } = this.disc;
    const column = Math.floor(x);
    const row = Math.floor(y);
    const disc = masks[Math.floor((y - row) * GRID) * GRID + Math.floor((x - column) * GRID)];
    const left = column - half;
    const top = row - half;
    // Dots near the edge of a small canvas would reach past it.
    const fromX = Math.max(0, -left);
    const toX = Math.min(size, this.width - left);
    const fromY = Math.max(0, -top);
    const toY = Math.min(size, this.height - top);
    const { pixels, width, far: farSamples, near: nearSamples, alpha } = this;
    const pass = near ? nearSamples : farSamples;
    for (let py = fromY; py < toY; py++) {
      let at = (top + py) * width + left + fromX;
      for (let px = fromX; px < toX; px++, at++) {
        const mask = disc[py * size + px];
        if (mask === 0) continue;
        pass[at] |= mask;
        pixels[at * 4 + 3] = alpha[SET_BITS[farSamples[at]] * (SAMPLES + 1) + SET_BITS[nearSamples[at]]];
      }
    }
  }
}
