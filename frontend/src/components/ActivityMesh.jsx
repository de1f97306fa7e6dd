// The activity chart: one column of 12 dots per bucket, allowed dots below blocked ones.
import { useState } from 'react';
import { useFlash } from '../hooks/useFlash.js';
import { formatCount, reducedMotion } from '../lib/format.js';
import { bucketTime, meshHeights, MESH_CELL, MESH_ROWS, tooltipAnchor } from '../lib/home.js';
import { Dot } from './Dot.jsx';

const FLASH_MS = 1400;
const HEIGHT = MESH_ROWS * MESH_CELL;

export function ActivityMesh({ buckets, hours }) {
  const [hovered, setHovered] = useState(null);
  const flash = useFlash(hours, FLASH_MS) && !reducedMotion();
  const heights = meshHeights(buckets);
  const n = buckets.length;
  const total = buckets.reduce((sum, b) => sum + b.allowed + b.blocked, 0);
  const blocked = buckets.reduce((sum, b) => sum + b.blocked, 0);
  const width = Math.max(1, n) * MESH_CELL;

  const columns = buckets.map((bucket, i) => {
    const { h, b } = heights[i];
    const dots = [];
    for (let row = 0; row < MESH_ROWS; row++) {
      const kind = row >= h ? 'empty' : row >= h - b ? 'blocked' : 'allowed';
      const style = flash && kind !== 'empty' ? { animationDelay: `${9 * i + 7 * row}ms` } : undefined;
      dots.push(
        <circle
          key={row}
          cx={MESH_CELL * i + MESH_CELL / 2}
          cy={(MESH_ROWS - row) * MESH_CELL - MESH_CELL / 2}
          r="4"
          className={`mesh-dot ${kind}`}
          style={style}
        />,
      );
    }
    return (
      <g key={bucket.ts} className={hovered === i ? 'mesh-col hovered' : 'mesh-col'} onMouseEnter={() => setHovered(i)}>
        <rect x={MESH_CELL * i} y="0" width={MESH_CELL} height={HEIGHT} className="mesh-hover" />
        {dots}
      </g>
    );
  });

  const tip = hovered !== null && buckets[hovered];
  return (
    <div className="mesh">
      <div className="mesh-chart" onMouseLeave={() => setHovered(null)}>
        <svg
          viewBox={`0 0 ${width} ${HEIGHT}`}
          role="img"
          aria-label={`Requests over time: ${formatCount(total)} in total, ${formatCount(blocked)} blocked.`}
          className={flash ? 'mesh-svg flash' : 'mesh-svg'}
        >
          {columns}
        </svg>
        {tip && (
          <div
            className={`mesh-tip anchor-${tooltipAnchor(hovered, n)}`}
            style={{ left: `${((hovered + 0.5) / n) * 100}%` }}
            aria-hidden="true"
          >
            <strong>{bucketTime(tip.ts, hours)}</strong>
            <span>{formatCount(tip.blocked)} blocked</span>
            <span>{formatCount(tip.allowed)} allowed</span>
          </div>
        )}
      </div>
      <div className="mesh-caption small">
        <span>{n > 0 ? bucketTime(buckets[0].ts, hours) : ''}</span>
        <span className="mesh-legend">
          <span>
            <Dot on /> Blocked
          </span>
          <span>
            <Dot pass /> Allowed
          </span>
        </span>
        <span>Now</span>
      </div>
    </div>
  );
}
