#!/usr/bin/env python3
"""Writes the inputs of the side-by-side DNS load run into a folder:
blocklist.txt (one name per line), hosts (0.0.0.0 name), unbound-zones.conf (always_null zones),
blocked.queries and forwarded.queries (dnsperf data files), and the two mixes of the fixed-rate
runs: uniform.queries (every blocked name and 100,000 forwarded ones, interleaved, each once) and
zipf.queries (1,000,000 queries over 50,000 names, half of them blocked, with Zipf weights: the
shape of real traffic, where a few names take most queries)."""
import os
import random
import sys

NAMES = 100_000
FORWARDED = 1_000_000
ZIPF_NAMES = 50_000
ZIPF_QUERIES = 1_000_000

def main() -> None:
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    rng = random.Random(7)
    words = ["ads", "track", "pixel", "metrics", "cdn", "stat", "beacon", "tag", "click", "sync"]
    tlds = ["com", "net", "org", "io", "test"]
    names = []
    seen = set()
    while len(names) < NAMES:
        name = "%s%d.%s-%d.%s" % (rng.choice(words), rng.randrange(1000), rng.choice(words),
                                  rng.randrange(100000), rng.choice(tlds))
        if name not in seen:
            seen.add(name)
            names.append(name)
    with open(os.path.join(out, "blocklist.txt"), "w") as f:
        f.write("# side-by-side load list\n")
        f.writelines(n + "\n" for n in names)
    with open(os.path.join(out, "hosts"), "w") as f:
        f.writelines("0.0.0.0 %s\n" % n for n in names)
    with open(os.path.join(out, "unbound-zones.conf"), "w") as f:
        f.writelines('local-zone: "%s." always_null\n' % n for n in names)
    sample = names[:]
    rng.shuffle(sample)
    with open(os.path.join(out, "blocked.queries"), "w") as f:
        f.writelines("%s A\n" % n for n in sample)
    forwarded = ["fwd%d.example-%d.net" % (i, i % 977) for i in range(FORWARDED)]
    with open(os.path.join(out, "forwarded.queries"), "w") as f:
        f.writelines("%s A\n" % n for n in forwarded)
    with open(os.path.join(out, "uniform.queries"), "w") as f:
        for b, w in zip(sample, forwarded[:NAMES]):
            f.write("%s A\n%s A\n" % (b, w))
    popular = sample[:ZIPF_NAMES // 2] + forwarded[:ZIPF_NAMES // 2]
    rng.shuffle(popular)
    weights = [1.0 / (rank + 1) for rank in range(len(popular))]
    with open(os.path.join(out, "zipf.queries"), "w") as f:
        f.writelines("%s A\n" % n for n in rng.choices(popular, weights, k=ZIPF_QUERIES))
    with open(os.path.join(out, "probe.name"), "w") as f:
        f.write(names[-1])

if __name__ == "__main__":
    main()
