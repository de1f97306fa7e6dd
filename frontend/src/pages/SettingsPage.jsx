import { PageHeader } from '../components/PageHeader.jsx';

export function SettingsPage() {
  return <PageHeader title="Settings" />;
}
