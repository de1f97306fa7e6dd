import { useContext } from 'react';
import { AppContext } from '../context.js';
import { deviceDisplayName } from '../lib/devices.js';

export function DeviceSelect({ value, onChange }) {
  const { devices } = useContext(AppContext);
  return (
    <select className="field select" aria-label="Device" value={value} onChange={(e) => onChange(e.target.value)}>
      <option value="">All devices</option>
      {devices
        .filter((device) => device.total > 0)
        .map((device) => (
          <option key={device.ip} value={device.ip}>
            {deviceDisplayName(device)}
          </option>
        ))}
    </select>
  );
}
