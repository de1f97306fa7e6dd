import { diskFullWords } from '../lib/status.js';

// Shown while the status says writes fail for want of disk space (new activity is not saved
// until space is freed, and nothing in Brelvane needs changing), or that the history cannot be
// kept on this disk.
export function DiskFullNotice({ diskFull, historyCrowded }) {
  const words = diskFullWords(diskFull, historyCrowded);
  if (!words) return null;
  return (
    <div className="notice frame" role="status">
      {words.text}
      {words.file !== '' && <span className="notice-detail small ink-3">History file: {words.file}</span>}
    </div>
  );
}
