// Shown while the status says the database file has damaged pages: the history cannot be read or
// written until it is deleted, which starts it afresh and keeps everything else.
export function DamagedHistoryNotice({ database, onSettings }) {
  if (!database?.damaged) return null;
  return (
    <div className="notice frame" role="status">
      Part of Brelvane’s history on this computer is damaged, so some of it can’t be shown or saved.{' '}
      {onSettings ? (
        <>
          Delete the history in{' '}
          <button type="button" className="link" onClick={onSettings}>
            Settings
          </button>{' '}
          to start it afresh. Your sites, lists and settings are kept.
        </>
      ) : (
        'Delete the history to start it afresh. Your sites, lists and settings are kept.'
      )}
    </div>
  );
}
