#!/usr/bin/env python3
"""In-process yardstick of the self-service tasks feed: json.load of a tasks answer
(untimed: the program's answer is parsed too), then the same status and 15-field
rows as the program. Median of five: BENCH_SECONDS= on stderr, the row count on
stdout.
Usage: yardstick_tasks.py TASKS.json"""
import json
import sys
import time

FIELDS = ("id", "classname", "packagenames", "description", "start_date", "finish_date", "install_status",
          "progress", "result", "summary", "order", "force", "priority", "start_not_before", "start_not_after")


def present(v):
    return v is not None and v != ""


def text(v):
    return v if isinstance(v, str) else "" if v is None else json.dumps(v)


def status(t):
    if not present(t.get("start_date")):
        logs = text(t.get("logs")).lower()
        if any(part in ("canceled", "cancelled") for part in [logs] + logs.split("\\n")):
            return "CANCELED"
        return "PENDING"
    if not present(t.get("finish_date")):
        return "RUNNING"
    errors = (t.get("result") or {}).get("errors") if isinstance(t.get("result"), dict) else None
    return "ERROR" if isinstance(errors, list) and errors else "DONE"


def rows_of(answer):
    rows = []
    for t in answer.get("tasks", []):
        if not isinstance(t, dict) or not isinstance(t.get("id"), int):
            continue
        s = status(t)
        rows.append({f: (s if f == "install_status" else t.get(f)) for f in FIELDS})
    return rows


def median5(step):
    t = []
    for _ in range(5):
        t0 = time.perf_counter()
        step()
        t.append(time.perf_counter() - t0)
    return sorted(t)[2]


with open(sys.argv[1]) as f:
    answer = json.load(f)
print(len(rows_of(answer)))
print("BENCH_SECONDS=%.6f" % median5(lambda: rows_of(answer)), file=sys.stderr)
