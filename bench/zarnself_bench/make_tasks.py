#!/usr/bin/env python3
"""Seeded tasks answer of the local service: N tasks of about 950 bytes each, done,
failed, running and pending ones, each naming one package of the fixture by its
uuid, one in four a package of the first page (the 80 newest).
Usage: make_tasks.py PACKAGES.json OUT.json [N]"""
import json
import random
import sys

packages = json.load(open(sys.argv[1]))
out = sys.argv[2]
n = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
rnd = random.Random(37)
newest = sorted(packages, key=lambda e: e.get("signature_date", ""), reverse=True)[:80]
tasks = []
for i in range(n):
    p = rnd.choice(newest) if i % 4 == 0 else rnd.choice(packages)
    kind = rnd.random()
    t = {
        "id": 100000 + i,
        "classname": "ZarnPackageInstall" if kind < 0.8 else "ZarnPackageRemove",
        "packagenames": ["{%s}" % p["package_uuid"]],
        "description": "Installing %s %s" % (p["name"], p["version"]),
        "runstatus": "",
        "progress": 100,
        "order": i,
        "force": False,
        "priority": 0,
        "start_not_before": None,
        "start_not_after": None,
        "summary": "Install of %s" % p["package"],
        "logs": "\\n".join("step %d of the install of %s: %s" % (k, p["package"], "done" * 5) for k in range(6)),
        "result": {"errors": [], "packages": [p["package"]]},
        "created_date": "2026-12-01T10:00:00",
    }
    if kind < 0.7:
        t["start_date"], t["finish_date"] = "2026-12-01T10:00:01", "2026-12-01T10:01:00"
    elif kind < 0.8:
        t["start_date"], t["finish_date"] = "2026-12-01T10:00:01", "2026-12-01T10:01:00"
        t["result"]["errors"] = ["exit code 1603"]
    elif kind < 0.9:
        t["start_date"], t["finish_date"], t["progress"] = "2026-12-01T10:00:01", None, 40
    else:
        t["start_date"], t["finish_date"], t["progress"] = None, None, 0
    tasks.append(t)
with open(out, "w") as f:
    json.dump({"tasks": tasks, "last_event_id": 0}, f)
