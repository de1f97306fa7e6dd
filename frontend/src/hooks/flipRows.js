// flipRows(container): after every render, children carrying data-flip that moved since the last
// render slide from their old position to the new one. Nothing moves when motion is reduced.
import { useLayoutEffect, useRef } from 'react';
import { reducedMotion } from '../lib/format.js';

export function useFlipRows(containerRef) {
  const positions = useRef(new Map());
  useLayoutEffect(() => {
    const container = containerRef.current;
    if (!container) return;
    const seen = new Map();
    const motion = !reducedMotion();
    for (const child of container.children) {
      const key = child.dataset?.flip;
      if (key === undefined) continue;
      const top = child.offsetTop;
      seen.set(key, top);
      const before = positions.current.get(key);
      if (motion && before !== undefined && before !== top && child.animate) {
        child.animate([{ transform: `translateY(${before - top}px)` }, { transform: 'translateY(0)' }], {
          duration: 360,
          easing: 'cubic-bezier(0.22, 1, 0.36, 1)',
        });
      }
    }
    positions.current = seen;
  });
}

export const flipRows = useFlipRows;
