import { PageHeader } from '../components/PageHeader.jsx';

export function AppsPage() {
  return <PageHeader title="Apps" />;
}
