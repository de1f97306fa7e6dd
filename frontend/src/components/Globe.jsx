// The earth as dots on a canvas, with arcs from home to each destination country and packets
// moving along them. Frames are capped per globe and stop entirely while the canvas is off
// screen or the window hidden; under reduced motion the globe is drawn once and again only when
// something about it changes.
import { useEffect, useEffectEvent, useRef } from 'react';
import {
  ARC_STEPS,
  DEFAULT_GLOBE_LABEL,
  LAND_POINTS,
  buildArcs,
  cameraFor,
  clamp,
  countryCentroid,
  drawInProgress,
  frameDue,
  initialView,
  packetPoint,
  project,
  stepCamera,
  targetFor,
  toVector,
} from '../lib/globe.js';
import { DotLayer } from '../lib/dotLayer.js';
import { reducedMotion } from '../lib/format.js';

const SPIN_PAUSE_MS = 3000;
const NEAR_DEPTH = 0.35;
const FAR_OPACITY = 0.45;

export function Globe({ home, destinations = null, selected = null, draggable = false, fps = 30, label, className = '' }) {
  const canvasRef = useRef(null);
  // What the drawing loop and the pointer handlers share, outside React's rendering: only effects
  // and handlers read or change it.
  const globeRef = useRef(null);
  if (globeRef.current === null) globeRef.current = newGlobeState(home);

  // Arcs are rebuilt only when the home or a destination's code or total changes, from the props
  // of the render that brought the change.
  const arcKey = JSON.stringify([home?.lat, home?.lon, (destinations ?? []).map((row) => [row.code, total(row)])]);
  const codesKey = (destinations ?? []).map((row) => row.code).join(',');
  const rebuildArcs = useEffectEvent(() => {
    const state = globeRef.current;
    state.arcs = buildArcs(home, destinations);
    state.homeVector = home ? toVector(home.lat, home.lon) : null;
    if (codesKey !== state.codesKey) {
      state.codesKey = codesKey;
      state.drawStart = null;
    }
    state.redraw?.();
  });
  useEffect(() => {
    rebuildArcs();
  }, [arcKey]);

  useEffect(() => {
    const state = globeRef.current;
    state.selected = selected;
    const centroid = selected ? countryCentroid(selected) : null;
    if (centroid) state.target = targetFor(centroid);
    state.redraw?.();
  }, [selected]);

  useEffect(() => {
    const state = globeRef.current;
    state.fps = fps;
    state.draggable = draggable;
  }, [fps, draggable]);

  useEffect(() => {
    const state = globeRef.current;
    const canvas = canvasRef.current;
    const context = canvas.getContext('2d');
    let frame = 0;
    let onScreen = true;
    const reducedQuery = globalThis.matchMedia?.('(prefers-reduced-motion: reduce)');
    const darkQuery = globalThis.matchMedia?.('(prefers-color-scheme: dark)');
    state.reduced = reducedMotion();

    const readColours = () => {
      const style = getComputedStyle(canvas);
      state.colours = {
        dot: style.getPropertyValue('--globe-dot').trim() || '#b9b9bd',
        arc: style.getPropertyValue('--globe-arc').trim() || '#15803d8c',
        accent: style.getPropertyValue('--accent').trim() || '#15803d',
        ink: style.getPropertyValue('--ink').trim() || '#171717',
      };
    };

    const resize = () => {
      const ratio = clamp(globalThis.devicePixelRatio || 1, 1, 2);
      const box = canvas.getBoundingClientRect();
      canvas.width = Math.max(1, Math.round(box.width * ratio));
      canvas.height = Math.max(1, Math.round(box.height * ratio));
    };

    const drawNow = (t) => {
      if (state.drawStart === null) state.drawStart = t;
      drawFrame(context, canvas, state, t);
      state.lastFrame = t;
    };

    const loop = (t) => {
      frame = 0;
      if (!onScreen || document.hidden || state.reduced) return;
      if (frameDue(t, state.lastFrame, state.fps)) {
        advanceCamera(state, t);
        drawNow(t);
      }
      frame = requestAnimationFrame(loop);
    };

    const start = () => {
      if (state.reduced) {
        drawNow(performance.now());
      } else if (!frame && onScreen && !document.hidden) {
        frame = requestAnimationFrame(loop);
      }
    };
    const stop = () => {
      if (frame) cancelAnimationFrame(frame);
      frame = 0;
    };

    state.redraw = () => {
      if (state.reduced) {
        advanceCamera(state, performance.now());
        drawNow(performance.now());
      }
    };

    readColours();
    resize();
    start();

    const resizeObserver = new ResizeObserver(() => {
      resize();
      drawNow(performance.now());
    });
    resizeObserver.observe(canvas);
    const visibility = new IntersectionObserver((entries) => {
      onScreen = entries[entries.length - 1].isIntersecting;
      if (onScreen) start();
      else stop();
    });
    visibility.observe(canvas);
    const onVisibility = () => (document.hidden ? stop() : start());
    document.addEventListener('visibilitychange', onVisibility);
    const onScheme = () => {
      readColours();
      drawNow(performance.now());
    };
    darkQuery?.addEventListener('change', onScheme);
    const onMotion = () => {
      state.reduced = reducedMotion();
      stop();
      start();
    };
    reducedQuery?.addEventListener('change', onMotion);

    return () => {
      stop();
      state.redraw = null;
      resizeObserver.disconnect();
      visibility.disconnect();
      document.removeEventListener('visibilitychange', onVisibility);
      darkQuery?.removeEventListener('change', onScheme);
      reducedQuery?.removeEventListener('change', onMotion);
    };
  }, []);

  const onPointerDown = (event) => {
    const state = globeRef.current;
    if (!state.draggable) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    state.drag = { x: event.clientX, y: event.clientY, view: { ...state.view } };
    state.target = null;
  };
  const onPointerMove = (event) => {
    const state = globeRef.current;
    if (!state.drag) return;
    const width = Math.max(1, event.currentTarget.getBoundingClientRect().width);
    const factor = 180 / width;
    state.view = {
      lon: state.drag.view.lon - (event.clientX - state.drag.x) * factor,
      lat: clamp(state.drag.view.lat + (event.clientY - state.drag.y) * factor, -70, 70),
    };
    state.redraw?.();
  };
  const onPointerEnd = () => {
    const state = globeRef.current;
    if (!state.drag) return;
    state.drag = null;
    state.lastDragEnd = performance.now();
  };

  return (
    <canvas
      ref={canvasRef}
      className={`globe${draggable ? ' globe-draggable' : ''} ${className}`}
      role="img"
      aria-label={label || DEFAULT_GLOBE_LABEL}
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
    />
  );
}

function total(row) {
  return (Number(row.sent) || 0) + (Number(row.received) || 0);
}

function newGlobeState(home) {
  return {
    view: initialView(home ?? { lat: 20, lon: 0 }),
    target: null,
    selected: null,
    arcs: [],
    codesKey: null,
    drawStart: null,
    drag: null,
    // Before any drag, the page's load counts as the last drag's end.
    lastDragEnd: 0,
    lastFrame: -Infinity,
    fps: 30,
    draggable: false,
    reduced: false,
    colours: null,
    homeVector: null,
    dots: null,
    redraw: null,
  };
}

function advanceCamera(state, t) {
  const spinAllowed = !state.selected && t - state.lastDragEnd >= SPIN_PAUSE_MS;
  const next = stepCamera(state.view, state.target, {
    reduced: state.reduced,
    dragging: Boolean(state.drag),
    spinAllowed,
  });
  state.view = next.view;
  state.target = next.target;
}

const point = { x: 0, y: 0, depth: 0 };

function drawFrame(context, canvas, state, t) {
  const { width, height } = canvas;
  const { colours } = state;
  const R = 0.42 * Math.min(width, height);
  const cx = width / 2;
  const cy = height / 2;
  const s = R / 120;
  const camera = cameraFor(state.view);

  // Land dots facing the viewer, the far ring faint and the near side full, laid into the
  // pixels in one go; putting them on the canvas also clears what the last frame drew.
  const { layer, image } = dotLayerFor(state, context, width, height, Math.max(0.6, 0.62 * s));
  layer.clear();
  for (let j = 0; j < LAND_POINTS.length; j += 3) {
    project(LAND_POINTS[j], LAND_POINTS[j + 1], LAND_POINTS[j + 2], camera, R, cx, cy, point);
    if (point.depth > 0) layer.stamp(point.x, point.y, point.depth > NEAR_DEPTH);
  }
  context.putImageData(image, 0, 0);

  const behind = () => point.depth < 0 && Math.hypot(point.x - cx, point.y - cy) < R;
  context.lineCap = 'round';
  state.arcs.forEach((arc, i) => {
    const p = drawInProgress(t, state.drawStart, i, state.reduced);
    if (p <= 0) return;
    const isSelected = state.selected === arc.code;
    const highlighted = !state.selected || isSelected;
    context.strokeStyle = colours.arc;
    context.globalAlpha = highlighted ? 1 : 0.25;
    context.lineWidth = arc.width * s * (isSelected ? 1.6 : 1);
    context.beginPath();
    let pen = false;
    const last = Math.floor(p * ARC_STEPS);
    for (let k = 0; k <= last; k++) {
      project(arc.path[k * 3], arc.path[k * 3 + 1], arc.path[k * 3 + 2], camera, R, cx, cy, point);
      if (behind()) {
        pen = false;
        continue;
      }
      if (pen) context.lineTo(point.x, point.y);
      else context.moveTo(point.x, point.y);
      pen = true;
    }
    context.stroke();

    if (p < 1) return;
    context.fillStyle = colours.accent;
    context.globalAlpha = 1;
    if (highlighted) {
      const k = packetPoint(t, arc.offset, state.reduced);
      project(arc.path[k * 3], arc.path[k * 3 + 1], arc.path[k * 3 + 2], camera, R, cx, cy, point);
      if (!behind()) fillDot(context, point, Math.max(1.4, 1.3 * s));
    }
    project(arc.end[0], arc.end[1], arc.end[2], camera, R, cx, cy, point);
    if (point.depth > 0) fillDot(context, point, isSelected ? Math.max(1.6, s * 2.4) : Math.max(1.6, s * 1.5));
  });

  context.globalAlpha = 1;
  const home = state.homeVector;
  if (home) {
    project(home[0], home[1], home[2], camera, R, cx, cy, point);
    if (point.depth > 0) {
      context.fillStyle = colours.ink;
      fillDot(context, point, Math.max(2, 2 * s));
    }
  }
}

// The dot layer for this canvas size, dot radius and colour, made again when one of them changes.
function dotLayerFor(state, context, width, height, radius) {
  const key = `${width} ${height} ${radius} ${state.colours.dot}`;
  if (state.dots?.key !== key) {
    const image = context.createImageData(width, height);
    const layer = new DotLayer(image.data, width, height, radius, cssColourRGBA(state.colours.dot), FAR_OPACITY);
    state.dots = { key, image, layer };
  }
  return state.dots;
}

// A CSS colour as red, green, blue and alpha from 0 to 255, as the browser itself reads it.
function cssColourRGBA(colour) {
  const canvas = document.createElement('canvas');
  canvas.width = 1;
  canvas.height = 1;
  const context = canvas.getContext('2d', { willReadFrequently: true });
  context.fillStyle = colour;
  context.fillRect(0, 0, 1, 1);
  return Array.from(context.getImageData(0, 0, 1, 1).data);
}

function fillDot(context, at, radius) {
  context.beginPath();
  context.arc(at.x, at.y, radius, 0, Math.PI * 2);
  context.fill();
}
