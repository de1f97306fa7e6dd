// Settings: protection, what to block, encrypted lookups, the user's own sites, the block lists,
// history, and what Brelvane can't block, where its data comes from and its DNS servers.
import { useContext, useState } from 'react';
import { AppContext } from '../context.js';
import { api, copyText, errorText } from '../lib/bridge.js';
import {
  CATEGORIES,
  categoryLabel,
  categoryNote,
  categoryProblem,
  listsLead,
  listsOf,
  presentCategories,
  removeListText,
  addedListToast,
  listErrorText,
  listOffNote,
  shortListUrl,
  siteCount,
  splitUpstreams,
} from '../lib/settings.js';
import { computerWord } from '../lib/word.js';
import { usePoll } from '../hooks/usePoll.js';
import { Checkbox } from '../components/Checkbox.jsx';
import { ConfirmSheet } from '../components/ConfirmSheet.jsx';
import { NameLabels } from '../components/DomainLabel.jsx';
import { PageHeader } from '../components/PageHeader.jsx';
import { DamagedHistoryNotice } from '../components/DamagedHistoryNotice.jsx';
import { DiskFullNotice } from '../components/DiskFullNotice.jsx';

const NO_AUTOCORRECT = { autoComplete: 'off', autoCorrect: 'off', autoCapitalize: 'off', spellCheck: false };

export function SettingsPage({ status, reloadStatus, setProtection }) {
  const { changed, bump, toast, gone } = useContext(AppContext);
  const refreshing = Boolean(status?.listsRefreshing);
  const rules = usePoll(api.rules, 0, changed);
  const lists = usePoll(api.lists, refreshing ? 2000 : 0, changed);
  const [busy, setBusy] = useState(false);

  const run = async (action) => {
    setBusy(true);
    try {
      await action();
      return true;
    } catch (failure) {
      toast({ text: errorText(failure), error: true });
      return false;
    } finally {
      bump();
      reloadStatus();
      setBusy(false);
    }
  };

  const allLists = Array.isArray(lists.data) ? lists.data : [];
  // A page that cannot reach the program changes nothing: its list controls rest as while busy.
  const props = { busy: busy || Boolean(gone), run, toast, lists: allLists };

  return (
    <>
      <PageHeader title="Settings" />
      {status?.protection?.supported && <ProtectionSection status={status} setProtection={setProtection} />}
      <WhatToBlock {...props} refreshing={refreshing} error={lists.error} />
      <EncryptedSection status={status} run={run} />
      <YourSites rules={Array.isArray(rules.data) ? rules.data : []} run={run} toast={toast} />
      <BlockLists {...props} refreshing={refreshing} />
      <HistorySection run={run} toast={toast} database={status?.database} diskFull={status?.diskFull} historyCrowded={status?.historyCrowded} />
      <FoldedParts status={status} run={run} toast={toast} />
    </>
  );
}

function Setting({ title, lead, children, action }) {
  return (
    <section className="section setting">
      <div className="setting-row">
        <div className="setting-text">
          <h2 className="section-title">{title}</h2>
          {lead && <p className="lead">{lead}</p>}
        </div>
        {action}
      </div>
      {children}
    </section>
  );
}

// Where no safety net can run (Linux without a systemd user session or cron), the lead says so
// instead of promising one.
function protectionLead({ active, noSafetyNet }) {
  if (!active) return 'Off';
  const on = 'On, and starts when you log in. Turning it off puts your original settings back. ';
  return noSafetyNet
    ? `${on}This ${computerWord()} has no safety net (neither a systemd user session nor cron runs here), so if Brelvane crashes, nothing puts your settings back until you open it again`
    : `${on}If Brelvane ever stops working, your settings are put back automatically`;
}

function ProtectionSection({ status, setProtection }) {
  const { gone } = useContext(AppContext);
  const { active, busy, error } = status.protection;
  return (
    <Setting
      title={`Protect this ${computerWord()}`}
      lead={protectionLead(status.protection)}
      action={
        <button type="button" className="btn" disabled={busy || Boolean(gone)} onClick={() => setProtection(!active)}>
          {active ? 'Turn off' : 'Turn on'}
        </button>
      }
    >
      {error && <p className="error-line">{error}</p>}
    </Setting>
  );
}

function CategoryProblem({ problem }) {
  if (!problem) return null;
  return <p className={`category-note${problem.error ? ' category-problem' : ''}`}>{problem.text}</p>;
}

// A failed lists poll is said in this section, the first that reads the lists, not under the
// protection setting above it.
function WhatToBlock({ lists, busy, run, refreshing, error }) {
  const present = presentCategories(lists);
  const failed = error && <p className="error-line">Could not load the block lists: {error}</p>;
  if (present.length === 0) return failed ? <Setting title="What to block">{failed}</Setting> : null;
  const toggle = (key, enabled) =>
    run(async () => {
      for (const list of listsOf(lists, key)) await api.setListEnabled(list.id, enabled);
    });
  return (
    <Setting title="What to block">
      {failed}
      <ul className="categories rows">
        {CATEGORIES.filter((c) => present.includes(c.key)).map((category) => (
          <li key={category.key} className="category">
            <Checkbox
              checked={listsOf(lists, category.key).some((list) => list.enabled)}
              disabled={busy}
              onChange={(enabled) => toggle(category.key, enabled)}
            >
              {category.label}
            </Checkbox>
            <p className="category-note">{categoryNote(category, lists)}</p>
            <CategoryProblem problem={categoryProblem(category, lists, refreshing)} />
          </li>
        ))}
      </ul>
    </Setting>
  );
}

function EncryptedSection({ status, run }) {
  const { gone } = useContext(AppContext);
  const encrypted = status?.encrypted ?? { enabled: false, failing: false };
  let lead = 'Off. Your internet provider can see which sites are looked up';
  if (encrypted.enabled) {
    lead = encrypted.failing
      ? 'On, but this network isn’t allowing it right now, so regular lookups are being used to keep you online'
      : 'On. Your internet provider can’t read which sites are looked up';
  }
  return (
    <Setting
      title="Encrypted lookups"
      lead={status ? lead : null}
      action={
        <button type="button" className="btn" disabled={!status || Boolean(gone)}
          onClick={() => run(() => api.setEncrypted(!encrypted.enabled))}>
          {encrypted.enabled ? 'Turn off' : 'Turn on'}
        </button>
      }
    />
  );
}

function YourSites({ rules, run, toast }) {
  const [site, setSite] = useState('');
  const submit = async (kind) => {
    const trimmed = site.trim();
    if (!trimmed) return;
    const done = await run(() => api.setRule(site, kind));
    if (done) {
      toast({ text: `${kind === 'block' ? 'Blocked' : 'Allowed'} ${trimmed}` });
      setSite('');
    }
  };
  return (
    <Setting
      title="Your sites"
      lead="Your choices override the block lists and include subdomains. Changes can take a few minutes to apply"
    >
      <form
        className="site-form"
        onSubmit={(event) => {
          event.preventDefault();
          submit('block');
        }}
      >
        <input
          className="field"
          aria-label="Site"
          placeholder="example.com"
          value={site}
          onChange={(event) => setSite(event.target.value)}
          {...NO_AUTOCORRECT}
        />
        <button type="submit" className="btn">
          Block
        </button>
        <button type="button" className="btn" onClick={() => submit('allow')}>
          Allow
        </button>
      </form>
      {rules.length > 0 && (
        <table className="table rules-table">
          <tbody className="rows">
            {rules.map((rule) => (
              <tr key={rule.domain}>
                <td className="rule-domain">
                  <NameLabels name={rule.domain} />
                </td>
                <td className="ink-2">{rule.kind === 'allow' ? 'Allowed' : 'Blocked'}</td>
                <td className="num">
                  <button type="button" className="link" onClick={() => run(() => api.setRule(rule.domain, null))}>
                    Remove
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      )}
    </Setting>
  );
}

function BlockLists({ lists, busy, run, toast, refreshing }) {
  const [confirm, setConfirm] = useState(null);
  const present = presentCategories(lists);
  const remove = (list) => (list.builtIn ? setConfirm(list) : run(() => api.removeList(list.id)));
  return (
    <Setting
      title="Block lists"
      lead={listsLead(lists)}
      action={
        <button type="button" className="btn" disabled={busy || refreshing} onClick={() => run(api.refreshLists)}>
          {refreshing ? 'Updating' : 'Update now'}
        </button>
      }
    >
      {present.map((key) => {
        const own = listsOf(lists, key);
        const on = own.some((list) => list.enabled);
        return (
          <div key={key} className="list-group">
            <h3 className="list-group-title">
              {categoryLabel(key)}
              <span className="list-state">
                <span className={`state-dot${on ? ' on' : ''}`} aria-hidden="true" />
                {on ? 'On' : 'Off'}
              </span>
            </h3>
            <ul className="list-rows">
              {own.map((list) => (
                <li key={list.id} className="list-row">
                  <div className="list-source">
                    {list.name !== categoryLabel(key) && <div className="list-name">{list.name}</div>}
                    <ListSource list={list} toast={toast} first={list.name === categoryLabel(key)} />
                  </div>
                  <button type="button" className="link row-action" disabled={busy} onClick={() => remove(list)}>
                    Remove
                  </button>
                  <span className="list-count num">{Number(list.domains) > 0 ? siteCount(list.domains) : ''}</span>
                </li>
              ))}
            </ul>
          </div>
        );
      })}
      <AddList run={run} toast={toast} busy={busy} />
      {confirm && (
        <ConfirmSheet
          title={`Remove ${confirm.name}?`}
          text={removeListText(confirm, lists)}
          action="Remove list"
          danger
          onCancel={() => setConfirm(null)}
          onConfirm={() => {
            const list = confirm;
            setConfirm(null);
            run(() => api.removeList(list.id));
          }}
        />
      )}
    </Setting>
  );
}

export function ListSource({ list, toast, first = false }) {
  const copy = async () => {
    try {
      await copyText(list.url);
      toast({ text: 'Copied the list address' });
    } catch {
      toast({ text: 'Couldn’t copy the address', error: true });
    }
  };
  return (
    <>
      <div className={`list-address${first ? ' first' : ''}`}>
        <span className="list-url" title={list.url}>
          {shortListUrl(list.url)}
        </span>
        <button type="button" className="link row-action small" onClick={copy}>
          Copy address
        </button>
      </div>
      {list.error && (
        <p className="error-line small" title={listErrorText(list.error)}>
          {listErrorText(list.error)}
        </p>
      )}
      {listOffNote(list) && <p className="small-note list-off">{listOffNote(list)}</p>}
    </>
  );
}

function AddList({ run, toast, busy }) {
  const [url, setUrl] = useState('');
  const [name, setName] = useState('');
  const [category, setCategory] = useState('ads');
  const submit = async (event) => {
    event.preventDefault();
    const chosen = category;
    let added = null;
    const done = await run(async () => {
      await api.addList(name, url, chosen);
      const lists = await api.lists();
      added = (Array.isArray(lists) ? lists : []).find((list) => list.url === url.trim()) ?? null;
    });
    if (!done) return;
    toast(addedListToast(categoryLabel(chosen), added));
    setUrl('');
    setName('');
  };
  return (
    <details className="fold add-list">
      <summary>Add a list</summary>
      <form className="add-list-form" onSubmit={submit}>
        <input
          className="field list-url-field"
          aria-label="List address"
          required
          placeholder="https://example.com/blocklist.txt"
          value={url}
          onChange={(event) => setUrl(event.target.value)}
          {...NO_AUTOCORRECT}
        />
        <input
          className="field"
          aria-label="List name"
          placeholder="Name (optional)"
          value={name}
          onChange={(event) => setName(event.target.value)}
        />
        <select className="field select" aria-label="Category" value={category} onChange={(event) => setCategory(event.target.value)}>
          {CATEGORIES.map((c) => (
            <option key={c.key} value={c.key}>
              {c.label}
            </option>
          ))}
        </select>
        <button type="submit" className="btn" disabled={busy}>
          Add list
        </button>
      </form>
      <p className="small-note">
        Works with hosts files, plain domain lists and ||domain^ adblock rules. A new list turns on and off with its
        category under What to block
      </p>
    </details>
  );
}

function HistorySection({ run, toast, database, diskFull, historyCrowded }) {
  const [confirm, setConfirm] = useState(false);
  return (
    <Setting
      title="History"
      lead="Shows the sites people on protected devices use and what apps on this computer connect to, so let them know. It stays on this computer and is deleted after 7 days, or sooner, oldest first, when it would take more than a twentieth of this disk (at most 2 GB)"
      action={
        <button type="button" className="btn btn-danger-quiet" onClick={() => setConfirm(true)}>
          Delete history
        </button>
      }
    >
      <DamagedHistoryNotice database={database} />
      <DiskFullNotice diskFull={diskFull} historyCrowded={historyCrowded} />
      {confirm && (
        <ConfirmSheet
          title="Delete all history?"
          text="This deletes the history of sites and app connections. Your sites and filters are kept. This can’t be undone."
          action="Delete history"
          danger
          onCancel={() => setConfirm(false)}
          onConfirm={async () => {
            setConfirm(false);
            if (await run(api.clearLog)) toast({ text: 'Deleted the history' });
          }}
        />
      )}
    </Setting>
  );
}

function FoldedParts({ status, run, toast }) {
  return (
    <section className="section folds">
      <details className="fold">
        <summary>What Brelvane can’t block</summary>
        <ul className="fold-list">
          <li>Ads from the same website as the content, such as YouTube video ads.</li>
          <li>
            Sites an app is already connected to. They keep working until the connection ends, so Brelvane tells you when
            to reopen the app.
          </li>
          <li>
            A blocked page on most secure sites. Browsers check a site’s certificate first and many now refuse plain
            http:// too, so you’ll usually see the browser’s own connection error. Use “A site isn’t working” on Home
            to fix one.
          </li>
          <li>Apps and devices using their own private DNS, such as iCloud Private Relay or secure DNS in a browser.</li>
        </ul>
      </details>
      <details className="fold">
        <summary>About the data Brelvane uses</summary>
        <div className="fold-text">
          <p>
            Company names come from WhoTracks.me by Ghostery (CC BY 4.0, 2022 data, modified) and third-party-web by
            Patrick Hulce (MIT), with Brelvane’s own list filling the gaps. They show who a site belongs to, not whether
            it’s harmful, and can be out of date.
          </p>
          <p>
            IP Geolocation by DB-IP (db-ip.com), converted for Brelvane and used under CC BY 4.0
            (creativecommons.org/licenses/by/4.0). Locations are approximate.
          </p>
          <p>Your computer downloads the block lists directly from their authors. They stay under their own licences:</p>
          <ul className="fold-list">
            <li>Pellucor DNS Blocklists, GPL-3.0 (github.com/pellucor/dns-blocklists)</li>
            <li>
              AdGuard DNS filter, GPL-3.0, which includes work by The EasyList authors
              (github.com/AdguardTeam/AdGuardSDNSFilter)
            </li>
            <li>The Block List Project, Unlicense (github.com/blocklistproject/Lists)</li>
            <li>Marrowfield hosts extensions, for the optional filters, MIT and CC BY 4.0 (github.com/Marrowfield/hosts)</li>
          </ul>
        </div>
      </details>
      <details className="fold">
        <summary>Advanced</summary>
        <Upstreams status={status} run={run} toast={toast} />
      </details>
    </section>
  );
}

function Upstreams({ status, run, toast }) {
  const upstreams = Array.isArray(status?.upstreams) ? status.upstreams.join(', ') : '';
  const [text, setText] = useState(upstreams);
  // The field follows each new status while it is empty; what the user typed stays.
  const [seenStatus, setSeenStatus] = useState(status);
  if (status !== seenStatus) {
    setSeenStatus(status);
    if (text === '' && upstreams) setText(upstreams);
  }
  const submit = async (event) => {
    event.preventDefault();
    if (await run(() => api.setUpstreams(splitUpstreams(text)))) toast({ text: 'Saved the DNS servers' });
  };
  return (
    <div className="fold-text">
      <p className="lead">
        Allowed requests go to these DNS servers, the first one first. The defaults are Cloudflare and Quad9
      </p>
      <form className="site-form" onSubmit={submit}>
        <input
          className="field"
          aria-label="DNS servers"
          value={text}
          onChange={(event) => setText(event.target.value)}
          {...NO_AUTOCORRECT}
        />
        <button type="submit" className="btn">
          Save
        </button>
      </form>
    </div>
  );
}

