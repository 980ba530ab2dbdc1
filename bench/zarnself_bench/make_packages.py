#!/usr/bin/env python3
"""Seeded self-service fixture: N package entries of about 1 kB each, 30 % installed,
10 % upgradable (installed with an older version), 40 categories.
Usage: make_packages.py OUT.json [N]"""
import json
import random
import sys

out = sys.argv[1]
n = int(sys.argv[2]) if len(sys.argv) > 2 else 5000
rnd = random.Random(36)
words = ["fire", "fox", "office", "media", "player", "editor", "tool", "suite", "browser", "mail", "chat",
         "viewer", "driver", "font", "backup", "storage", "network", "system", "secure", "studio"]
categories = ["Category %02d" % i for i in range(40)]
entries = []
for i in range(n):
    name = " ".join(rnd.choice(words) for _ in range(2)).title()
    version = "%d.%d.%d-%d" % (rnd.randint(1, 30), rnd.randint(0, 9), rnd.randint(0, 99), rnd.randint(1, 9))
    e = {
        "package": "jyn-%s-%05d" % (name.lower().replace(" ", "_"), i),
        "name": name,
        "version": version,
        "description": " ".join(rnd.choice(words) for _ in range(60)),
        "editor": rnd.choice(["Jyn", "Acme", "Initech", "Globex"]),
        "keywords": ",".join(rnd.choice(words) for _ in range(5)),
        "categories": ", ".join(rnd.sample(categories, 2)),
        "signature_date": "2026-%02d-%02dT%02d:%02d:%02d" % (rnd.randint(1, 12), rnd.randint(1, 28),
                                                            rnd.randint(0, 23), rnd.randint(0, 59),
                                                            rnd.randint(0, 59)),
        "maturity": "PROD",
        "locale": "all",
        "target_os": "windows",
        "size": rnd.randint(10**5, 10**9),
        "installed_size": rnd.randint(10**5, 10**9),
        "md5sum": "%032x" % rnd.getrandbits(128),
    }
    r = rnd.random()
    if r < 0.30:
        installed = version if r >= 0.10 else version.rsplit("-", 1)[0] + "-0"
        e["installed"] = {"install_status": "OK", "version": installed, "install_date": e["signature_date"]}
    entries.append(e)
with open(out, "w") as f:
    json.dump(entries, f)
