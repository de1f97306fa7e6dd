// Devices: the devices of the network, which use Brelvane, their names, and how to add more.
import { useContext, useEffect, useRef, useState } from 'react';
import { AppContext } from '../context.js';
import { api, errorText } from '../lib/bridge.js';
import { deviceAddress, deviceDisplayName, deviceKey } from '../lib/devices.js';
import {
  deviceProtected,
  devicesLead,
  renameTitle,
  localNetworkNotice,
  otherPortAdvice,
  removeText,
  renameToSend,
  shownDevices,
} from '../lib/devicePage.js';
import { formatCount, plural } from '../lib/format.js';
import { ConfirmSheet } from '../components/ConfirmSheet.jsx';
import { Dot } from '../components/Dot.jsx';
import { PageHeader } from '../components/PageHeader.jsx';
import { ICONS, NavIcon } from '../components/NavIcon.jsx';

export function DevicesPage({ status }) {
  const { devices, toast, bump } = useContext(AppContext);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState(null);
  const rows = shownDevices(devices);
  const address = status?.lanIp || 'this computer’s address';

  const remove = async (device) => {
    setRemoving(null);
    try {
      await api.removeDevice(deviceKey(device));
    } catch (failure) {
      toast({ text: errorText(failure), error: true });
      return;
    }
    toast({ text: `Removed ${deviceDisplayName(device)}` });
    bump();
  };

  return (
    <>
      <PageHeader title="Devices" lead={rows.length > 0 ? devicesLead(rows, status) : undefined}>
        <button type="button" className="btn" aria-expanded={adding} onClick={() => setAdding(!adding)}>
          Add a device
        </button>
      </PageHeader>
      {adding &&
        (otherPortAdvice(status?.port) ? (
          <div className="instructions frame" role="status">
            <h2 className="section-title">Add a phone or tablet</h2>
            <p>{otherPortAdvice(status.port)}</p>
          </div>
        ) : (
          <AddDevice address={address} gateway={status?.gateway || '192.168.0.1'} />
        ))}
      {rows.length <= 1 && (
        <div className="notice frame">{localNetworkNotice(status?.platform)}</div>
      )}
      {rows.length > 0 ? (
        <table className="table">
          <thead>
            <tr>
              <th>Device</th>
              <th>Status</th>
              <th className="num">Blocked, 7 days</th>
              <th>Address</th>
              <th className="act">
                <span className="visually-hidden">Actions</span>
              </th>
            </tr>
          </thead>
          <tbody className="rows">
            {rows.map((device) => (
              <tr key={deviceKey(device)}>
                <td className="cut device-name-cell">
                  <DeviceName device={device} />
                </td>
                <td className="nowrap">
                  {deviceProtected(device, status) ? (
                    <>
                      <Dot on /> Protected
                    </>
                  ) : (
                    <>
                      <Dot /> Not protected
                    </>
                  )}
                </td>
                <td className="num">{device.total > 0 ? formatCount(device.blocked) : ''}</td>
                <td className="ink-2 nowrap">{deviceAddress(device)}</td>
                <td className="act">
                  {!device.isThisComputer && (
                    <button type="button" className="link" onClick={() => setRemoving(device)}>
                      Remove
                    </button>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <p className="empty">Looking for devices on your network</p>
      )}
      {rows.length > 0 && devices.more > 0 && (
        <p className="small ink-2">
          and {formatCount(devices.more)} more {plural(devices.more, 'device', 'devices')}
        </p>
      )}
      {removing && (
        <ConfirmSheet
          title={`Remove ${deviceDisplayName(removing)}?`}
          text={removeText(removing)}
          action="Remove device"
          danger
          onConfirm={() => remove(removing)}
          onCancel={() => setRemoving(null)}
        />
      )}
    </>
  );
}

function DeviceName({ device }) {
  const { toast, bump } = useContext(AppContext);
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const field = useRef(null);
  const done = useRef(false);
  const name = deviceDisplayName(device);

  useEffect(() => {
    if (editing) field.current?.focus();
  }, [editing]);

  const start = () => {
    done.current = false;
    setText(device.name ?? '');
    setEditing(true);
  };

  const save = async () => {
    if (done.current) return;
    done.current = true;
    setEditing(false);
    const send = renameToSend(device.name, text);
    if (send === null) return;
    try {
      await api.setDeviceName(deviceKey(device), send);
    } catch (failure) {
      toast({ text: errorText(failure), error: true });
      return;
    }
    bump();
  };

  if (editing) {
    return (
      <input
        ref={field}
        className="field name-field"
        aria-label={`Name for ${device.ip}`}
        value={text}
        autoComplete="off"
        spellCheck={false}
        onChange={(e) => setText(e.target.value)}
        onBlur={save}
        onKeyDown={(e) => {
          if (e.key === 'Enter') save();
          if (e.key === 'Escape') {
            done.current = true;
            setEditing(false);
          }
        }}
      />
    );
  }
  return (
    <button type="button" className="row-button device-name" title={renameTitle(name)} onClick={start}>
      {name === device.ip ? <span className="ink-2">Unnamed device</span> : name}
    </button>
  );
}

function AddDevice({ address, gateway }) {
  const strong = (text) => <strong className="nowrap">{text}</strong>;
  return (
    <div className="instructions frame">
      <h2 className="section-title">Add a phone or tablet</h2>
      <p>In the device’s Wi-Fi settings, change DNS from automatic to manual and enter {strong(address)}.</p>
      <ul className="plain-list">
        <li>
          <strong>iPhone or iPad:</strong> Settings, Wi-Fi, the{' '}
          <NavIcon icon={ICONS.info} size={15} label="info" className="inline-icon" /> next to your network, Configure DNS.
        </li>
        <li>
          <strong>Android:</strong> Wi-Fi, your network, Modify, Advanced, IP settings: Static. Also set Private DNS to
          Off.
        </li>
      </ul>
      <p className="ink-2">
        That device can’t load websites while this computer is asleep or off. To undo this, set its DNS back to
        automatic.
      </p>
      <details className="fold">
        <summary>Protect every device through your router</summary>
        <p className="ink-2">
          This needs your router’s admin password and a computer that’s always on with sleep turned off. If that
          computer goes off, no device using it can load websites.
        </p>
        <ol className="steps">
          <li>
            In your router’s admin page (often {strong(gateway)}), reserve {strong(address)} for this computer so its
            address doesn’t change.
          </li>
          <li>
            In the router’s DHCP or LAN settings, set the DNS server to {strong(address)}. Leave the secondary DNS
            empty: devices can use a secondary server to skip filtering.
          </li>
          <li>Reconnect your devices to Wi-Fi. They should change to Protected on this page.</li>
        </ol>
        <p className="ink-2">
          Change the DHCP setting, not the router’s own WAN or internet DNS. Otherwise all activity appears to come from
          the router. To undo, set the router’s DNS back to automatic.
        </p>
      </details>
    </div>
  );
}
