import { Fragment } from 'react';
import { nameLabels, splitDomain } from '../lib/verdict.js';

// Long bases may wrap anywhere; short ones never wrap.
const WRAP_FROM = 37;

// A name that may break after any of its dots, never inside a label.
export function NameLabels({ name }) {
  return nameLabels(name).map((label, i) => (
    <Fragment key={i}>
      {i > 0 && <wbr />}
      <span className="label">{label}</span>
    </Fragment>
  ));
}

export function DomainLabel({ domain, base }) {
  const { sub, base: rest } = splitDomain(domain, base);
  const wrap = (base ?? '').length >= WRAP_FROM ? ' wrap' : '';
  return (
    <span className={`domain${wrap}`} title={domain}>
      {sub !== '' && (
        <span className="domain-sub">
          <NameLabels name={sub} />
        </span>
      )}
      {sub !== '' && <wbr />}
      <span className="domain-base">{rest}</span>
    </span>
  );
}

export function SiteLabel({ domain, base, company }) {
  if (!company) return <DomainLabel domain={domain} base={base} />;
  return (
    <span className="site" title={domain}>
      <span className="site-company">
        {company.name}
        {company.owner && <span className="ink-3"> by {company.owner}</span>}
      </span>
      <span className="site-name small">
        <NameLabels name={domain} />
      </span>
    </span>
  );
}
