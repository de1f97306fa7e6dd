import { createRoot } from 'react-dom/client';
import '@fontsource-variable/atkinson-hyperlegible-next/index.css';
import './styles/tokens.css';
import './styles/base.css';
import './styles/controls.css';
import './styles/shell.css';
import './styles/tables.css';
import './styles/pages.css';
import './styles/where.css';
import './styles/settings.css';
import './styles/sheets.css';
import './styles/motion.css';
import { InterfaceRoot } from './InterfaceRoot.jsx';

createRoot(document.getElementById('root')).render(<InterfaceRoot />);
