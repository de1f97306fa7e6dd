// The rail's icons: lucide's drawings (house, list, app-window, earth, monitor-smartphone,
// settings) rendered by one small component at 16 px with a 1.5 stroke. Drawing them here from
// lucide's icon data, instead of through its icon components, keeps its generic runtime out of
// the page's script.
import { createElement } from 'react';
import { __iconData as appWindow } from 'lucide-react/icons/app-window';
import { __iconData as earth } from 'lucide-react/icons/earth';
import { __iconData as house } from 'lucide-react/icons/house';
import { __iconData as info } from 'lucide-react/icons/info';
import { __iconData as list } from 'lucide-react/icons/list';
import { __iconData as monitorSmartphone } from 'lucide-react/icons/monitor-smartphone';
import { __iconData as settings } from 'lucide-react/icons/settings';

export const ICONS = { house, list, appWindow, earth, monitorSmartphone, settings, info };

// label: drawn as an image with that name (an icon in running text); without it the icon is
// decoration beside its own label.
export function NavIcon({ icon, size = 16, label, className = '' }) {
  const named = label ? { role: 'img', 'aria-label': label } : { 'aria-hidden': 'true' };
  return (
    <svg
      className={`lucide lucide-${icon.name} ${className}`.trim()}
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
      strokeLinecap="round"
      strokeLinejoin="round"
      {...named}
    >
      {icon.node.map(([tag, attributes]) => createElement(tag, attributes))}
    </svg>
  );
}
