import { stillConnectedSentence } from '../lib/status.js';

export function StillConnectedNotice({ list }) {
  return (
    <div className="notice frame" role="status">
      {stillConnectedSentence(list)}
    </div>
  );
}
