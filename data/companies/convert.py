#!/usr/bin/env python3
"""Builds the company table (company_table.json) from the data in source/ and overrides.json.

Sources, in order of precedence for a domain:
  1. overrides.json "domains": our own additions (well-known app telemetry).
  2. The WhoTracks.me tracker database, 2022-08 snapshot (CC BY 4.0). Never take a later version:
     see source/SOURCE.md.
  3. third-party-web (MIT), for the domains WhoTracks.me lacks.

Output: {"updated": ISO time, "entries": [[name, owner, purpose, group], ...],
"domains": {domain: entry index}}. The owner is kept only when it is another company than the
entry itself; the group is the owner when there is one, else the name. Purposes are limited to
the eleven texts the interface shows; a category with no fitting text gives none.

Usage: convert.py <output file>. Set SOURCE_DATE_EPOCH for a reproducible "updated" member.
"""

import csv
import datetime
import json
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, "source")

PURPOSES = {
    "Advertising", "Tracks website visits", "Tracks app use", "Collects usage data",
    "Delivers website files", "Social media", "Video and audio", "Website hosting", "Email",
    "Cookie notices", "Adult advertising",
}

# WhoTracks.me category names to purposes.
WHOTRACKS_PURPOSE = {
    "advertising": "Advertising",
    "pornvertising": "Adult advertising",
    "site_analytics": "Tracks website visits",
    "telemetry": "Collects usage data",
    "cdn": "Delivers website files",
    "social_media": "Social media",
    "audio_video_player": "Video and audio",
    "hosting": "Website hosting",
    "email": "Email",
    "consent": "Cookie notices",
    # comments, customer_interaction, essential, misc, unknown, extensions: no fitting text.
}

# third-party-web categories to purposes.
THIRD_PARTY_WEB_PURPOSE = {
    "ad": "Advertising",
    "analytics": "Tracks website visits",
    "social": "Social media",
    "video": "Video and audio",
    "cdn": "Delivers website files",
    "hosting": "Website hosting",
    "consent-provider": "Cookie notices",
    # utility, marketing, customer-success, content, tag-manager, other: no fitting text.
}

# Words that do not make two company names different ("Adjust" and "Adjust GmbH").
NAME_NOISE = {
    "gmbh", "ag", "inc", "ltd", "llc", "sa", "spa", "bv", "nv", "corp", "corporation", "co",
    "company", "limited", "group", "media", "network", "networks", "technologies", "technology",
    "tech", "plc", "pty", "sas", "sarl", "ab", "as", "oy", "kg", "srl", "the", "com", "de",
    "net", "io", "ru", "cn", "fr", "uk", "pl", "it", "nl", "tv", "digital", "interactive",
}

DOMAIN_LABEL = re.compile(r"^[a-z0-9_-]{1,63}$")


def clean(text):
    text = (text or "").strip()
    return text or None


def name_words(name):
    name = re.sub(r"\([^)]*\)", " ", name.lower())
    return [w for w in re.split(r"[^0-9a-z\u00c0-\uffff]+", name) if w]


def same_company(a, b):
    wa, wb = name_words(a), name_words(b)
    if "".join(wa) == "".join(wb):
        return True
    core_a = [w for w in wa if w not in NAME_NOISE]
    core_b = [w for w in wb if w not in NAME_NOISE]
    return bool(core_a) and "".join(core_a) == "".join(core_b)


def domain_key(pattern):
    """The table key for a source's domain or "*.domain" pattern, or None when unusable."""
    domain = pattern.strip().lower().rstrip(".")
    if domain.startswith("*."):
        domain = domain[2:]
    if domain.startswith("www."):
        domain = domain[4:]
    labels = domain.split(".")
    if not 2 <= len(labels) <= 4 or not all(DOMAIN_LABEL.match(label) for label in labels):
        return None
    return domain


class Table:
    def __init__(self, overrides):
        self.owner_renames = overrides.get("owners", {})
        self.entry_fixes = overrides.get("entries", {})
        self.entries = []  # [name, owner, purpose, group]
        self.entry_index = {}
        self.domains = {}
        self.skipped = []

    def entry(self, name, owner, purpose):
        name = clean(name)
        owner = clean(owner)
        if owner is not None:
            owner = self.owner_renames.get(owner, owner)
            if name is not None and same_company(name, owner):
                owner = None
        fix = self.entry_fixes.get(name, {})
        owner = fix.get("owner", owner)
        purpose = fix.get("purpose", purpose)
        if purpose is not None and purpose not in PURPOSES:
            raise ValueError(f"purpose {purpose!r} of {name!r} is not one of the eleven texts")
        row = (name, owner, purpose, owner if owner is not None else name)
        if row not in self.entry_index:
            self.entry_index[row] = row
        return row

    def add_domain(self, pattern, row):
        key = domain_key(pattern)
        if key is None:
            self.skipped.append(pattern)
            return
        if key not in self.domains:  # the first source to name a domain keeps it
            self.domains[key] = row

    def document(self, updated):
        # Entries are numbered in the order of the sorted domains that first use them, so every
        # entry is the target of at least one domain and the output is stable.
        numbers, entries, domains = {}, [], {}
        for key in sorted(self.domains):
            row = self.domains[key]
            if row not in numbers:
                numbers[row] = len(entries)
                entries.append(list(row))
            domains[key] = numbers[row]
        return {"updated": updated, "entries": entries, "domains": domains}


def read_csv(name):
    with open(os.path.join(SOURCE, name), newline="", encoding="utf-8") as f:
        return list(csv.DictReader(f))


def add_whotracksme(table):
    categories = {r["id"]: r["name"] for r in read_csv("whotracksme-2022-08-categories.csv")}
    companies = {r["id"]: r["name"] for r in read_csv("whotracksme-2022-08-companies.csv")}
    trackers = {r["id"]: r for r in read_csv("whotracksme-2022-08-trackers.csv")}
    for row in read_csv("whotracksme-2022-08-tracker_domains.csv"):
        tracker = trackers[row["tracker"]]
        owner = companies.get(tracker["company_id"]) if tracker["company_id"] else None
        purpose = WHOTRACKS_PURPOSE.get(categories.get(tracker["category_id"], ""))
        table.add_domain(row["domain"], table.entry(tracker["name"], owner, purpose))


def add_third_party_web(table):
    with open(os.path.join(SOURCE, "third-party-web-entities.json"), encoding="utf-8") as f:
        entities = json.load(f)
    for entity in entities:
        purpose = THIRD_PARTY_WEB_PURPOSE.get(entity.get("category", ""))
        row = table.entry(entity["name"], entity.get("company"), purpose)
        for pattern in entity.get("domains", []):
            table.add_domain(pattern, row)


def add_override_domains(table, overrides):
    for domain, (name, owner, purpose) in overrides.get("domains", {}).items():
        table.add_domain(domain, table.entry(name, owner, purpose))


def updated_time():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    now = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
           else datetime.datetime.now(datetime.timezone.utc))
    return now.strftime("%Y-%m-%dT%H:%M:%S.") + f"{now.microsecond // 1000:03d}Z"


def write(document, path):
    # One entry and one domain per line keeps changes to the committed table reviewable.
    def dump(value):
        return json.dumps(value, ensure_ascii=False, separators=(",", ":"))

    lines = ["{", f'"updated":{dump(document["updated"])},', '"entries":[']
    entries = document["entries"]
    lines += [dump(e) + ("," if i + 1 < len(entries) else "") for i, e in enumerate(entries)]
    lines += ["],", '"domains":{']
    items = list(document["domains"].items())
    lines += [f"{dump(k)}:{v}" + ("," if i + 1 < len(items) else "") for i, (k, v) in enumerate(items)]
    lines += ["}", "}"]
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 2:
        print("usage: convert.py <output file>", file=sys.stderr)
        return 2
    with open(os.path.join(HERE, "overrides.json"), encoding="utf-8") as f:
        overrides = json.load(f)
    table = Table(overrides)
    add_override_domains(table, overrides)
    add_whotracksme(table)
    add_third_party_web(table)
    document = table.document(updated_time())
    write(document, sys.argv[1])
    entries = document["entries"]
    print(f"company table: {len(entries)} entries, {len(document['domains'])} domains, "
          f"{sum(1 for e in entries if e[1] is not None)} with an owner, "
          f"{sum(1 for e in entries if e[2] is not None)} with a purpose; "
          f"skipped {len(table.skipped)} unusable domains: {', '.join(table.skipped)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
