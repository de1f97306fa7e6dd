import { Fragment } from 'react';
import { nameLabels, splitDomain } from '../lib/verdict.js';

// Long bases may wrap anywhere; short ones never wrap.
const WRAP_FROM = 37;

// A name that may break after any of its dots, never inside a label. oneLine: no break at all
// (a cell that cuts the name with an ellipsis); Chromium breaks at a <wbr> even where white
// space may not wrap, so none is written.
export function NameLabels({ name, oneLine = false }) {
  if (oneLine) return <span className="label">{name}</span>;
  return nameLabels(name).map((label, i) => (
    <Fragment key={i}>
      {i > 0 && <wbr />}
      <span className="label">{label}</span>
    </Fragment>
  ));
}

export function DomainLabel({ domain, base, oneLine = false }) {
  const { sub, base: rest } = splitDomain(domain, base);
  const wrap = (base ?? '').length >= WRAP_FROM ? ' wrap' : '';
  return (
    <span className={`domain${wrap}`} title={domain}>
      {sub !== '' && (
        <span className="domain-sub">
          <NameLabels name={sub} oneLine={oneLine} />
        </span>
      )}
      {sub !== '' && !oneLine && <wbr />}
      <span className="domain-base">{rest}</span>
    </span>
  );
}

export function SiteLabel({ domain, base, company, oneLine = false }) {
  if (!company) return <DomainLabel domain={domain} base={base} oneLine={oneLine} />;
  // Cut to one line, the company's line may lose its end too: its own tooltip carries it whole.
  const whole = `${company.name}${company.owner ? ` by ${company.owner}` : ''}`;
  return (
    <span className="site" title={domain}>
      <span className="site-company" title={oneLine ? whole : undefined}>
        {company.name}
        {company.owner && <span className="ink-3"> by {company.owner}</span>}
      </span>
      <span className="site-name small">
        <NameLabels name={domain} oneLine={oneLine} />
      </span>
    </span>
  );
}
