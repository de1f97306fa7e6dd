import { PageHeader } from '../components/PageHeader.jsx';

export function DevicesPage() {
  return <PageHeader title="Devices" />;
}
