import { PageHeader } from '../components/PageHeader.jsx';

export function WherePage() {
  return <PageHeader title="Where data goes" />;
}
