import { PageHeader } from '../components/PageHeader.jsx';

export function ActivityPage() {
  return <PageHeader title="Activity" lead="Sites your devices connect to, including ones you never opened yourself" />;
}
