// A page's title block (title and lead) with its actions spread to the right. The title is built
// anew whenever its text changes, so its entry animation replays. A lead of null or '' keeps its
// line, so the page does not jump when the text arrives; an absent lead takes no room.
export function PageHeader({ title, lead, children }) {
  return (
    <header className="page-header">
      <div className="title-block">
        <h1 className="page-title" key={title}>
          {title}
        </h1>
        {lead !== undefined && <p className="lead">{lead || '\u00a0'}</p>}
      </div>
      {children && <div className="header-actions">{children}</div>}
    </header>
  );
}
