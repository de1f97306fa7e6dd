import { PageHeader } from '../components/PageHeader.jsx';
import { computerWord } from '../lib/word.js';

export function HomePage({ status }) {
  return <PageHeader title={status ? `This ${computerWord()}` : ''} lead={null} />;
}
