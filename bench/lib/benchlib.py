#!/usr/bin/env python3
"""One row of a benchmark: our side beside its peer, same work, same run.

Both sides are whole processes. Each runs once untimed (warm-up and output
check), then RUNS times in alternating order; a row prints the median, min and
max of each side, the time and peak-RSS ratios (project / peer) and their
targets, and appends a record to $ZARN_BENCH_RESULTS for scripts/bench.

Command line (for the run scripts):
  benchlib.py row --name NAME [--time '<=1.1'] [--rss '<=1.5'] [--rss-kb '<=32768']
      [--runs 7] [--same stdout|sorted|lines|none:REASON] [--inner] [--note TEXT]
      [--before-ours SH] [--before-peer SH] [--env K=V]... --ours CMD... --peer CMD...
  --ours-max S: our median at most S seconds besides the ratio.
  --env: both sides run with PATH=/usr/bin:/bin LANG=C and the K=V given, nothing else.
  --inner: the time is the BENCH_SECONDS=<s> line a side prints on stderr (the
  work alone, set-up excluded) instead of the process's wall time, and the peak
  RSS its BENCH_PEAK_KB=<kB> line when it prints one.
  benchlib.py fail --name NAME --note WHY    records a row that could not run.
  benchlib.py check --name NAME --value V --target '<=5' --note UNIT   a figure
      without a peer (a latency, a count), held to an absolute target.
"""
import hashlib
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

RESULTS = os.environ.get("ZARN_BENCH_RESULTS")
BENCH = os.environ.get("ZARN_BENCH_NAME", os.path.basename(os.path.dirname(os.path.abspath(sys.argv[0]))))
DEFAULT_RUNS = int(os.environ.get("BENCH_RUNS", "7"))


class Side:
    def __init__(self, cmd, before=None, env=None, cwd=None):
        self.cmd, self.before, self.env, self.cwd = list(cmd), before, env, cwd


class RunFailed(Exception):
    pass


def _run(side, inner, tmp):
    if side.before:
        subprocess.run(side.before, shell=True, check=True, env=side.env, cwd=side.cwd)
    out_path, err_path, rss_path = (os.path.join(tmp, n) for n in ("out", "err", "rss"))
    # Through GNU time: a child forked from this interpreter would keep its peak
    # RSS (the high-water mark survives exec); time is a small C program.
    cmd = ["/usr/bin/time", "-f", "%M", "-o", rss_path, "--"] + side.cmd
    with open(out_path, "wb") as out, open(err_path, "wb") as err:
        t = time.monotonic()
        rc = subprocess.run(cmd, stdout=out, stderr=err, stdin=subprocess.DEVNULL, env=side.env,
                            cwd=side.cwd).returncode
        wall = time.monotonic() - t
    err_text = open(err_path, "rb").read().decode(errors="replace")
    if rc != 0:
        out_text = open(out_path, "rb").read()[-400:].decode(errors="replace")
        raise RunFailed(f"{' '.join(side.cmd)} exited {rc}: {err_text[-600:]} {out_text}".rstrip())
    kb = int(open(rss_path).read().split()[-1])
    seconds = wall
    if inner:
        m = re.findall(r"BENCH_SECONDS=([0-9.eE+-]+)", err_text)
        if not m:
            raise RunFailed(f"{' '.join(side.cmd)} printed no BENCH_SECONDS line: {err_text[-300:]}")
        seconds = float(m[-1])
        # A side may report its own peak, taken before work that is not the row's.
        peak = re.findall(r"BENCH_PEAK_KB=([0-9]+)", err_text)
        if peak:
            kb = int(peak[-1])
    return seconds, kb, out_path


def _digest(path, same):
    if same == "sorted" or same == "lines":
        lines = open(path, "rb").read().splitlines()
        if same == "sorted":
            lines.sort()
        return hashlib.sha256(b"\n".join(lines)).hexdigest(), len(lines)
    h = hashlib.sha256()
    n = 0
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
            n += len(chunk)
    return h.hexdigest(), n


def _target(spec):
    if not spec:
        return None
    m = re.fullmatch(r"\s*(<=|>=)\s*([0-9.]+)\s*", spec)
    if m:
        return m.group(1), float(m.group(2))
    # "<=+2ms": our median at most that much over the peer's
    m = re.fullmatch(r"\s*<=\s*\+([0-9.]+)ms\s*", spec)
    if not m:
        raise SystemExit(f"bad target {spec!r}")
    return "<=+", float(m.group(1)) / 1000


def _holds(value, target):
    if target is None:
        return True
    op, limit = target
    return value <= limit if op.startswith("<=") else value >= limit


def _fmt_t(s):
    if s < 0.001:
        return f"{s * 1000:.3f} ms"
    return f"{s * 1000:.1f} ms" if s < 10 else f"{s:.2f} s"


def _record(fields):
    if RESULTS:
        with open(RESULTS, "a") as f:
            f.write("\t".join(str(x).replace("\t", " ").replace("\n", " ") for x in fields) + "\n")


def fail(name, why):
    print(f"FAIL  {name}: could not run: {why}", flush=True)
    _record([BENCH, name, "-", "-", "-", "-", "-", "-", "-", "-", "FAIL", f"could not run: {why}"])
    return False


def check(name, value, target, unit=""):
    ok = _holds(float(value), _target(target))
    verdict = "ok" if ok else "FAIL"
    print(f"{verdict:4}  {name}: {value} {unit} (target {target} {unit}, no peer)", flush=True)
    _record([BENCH, name, f"{value} {unit}", "-", "-", "-", "-", f"{target} {unit}", "-", "-", verdict,
             "absolute figure, no peer"])
    return ok


def row(name, ours, peer, time=None, rss=None, rss_kb=None, runs=None, same="stdout", inner=False, note="",
        ours_max=None):
    """Measures one row; returns True when every target holds."""
    runs = runs or DEFAULT_RUNS
    t_target, r_target, kb_target = _target(time), _target(rss), _target(rss_kb)
    problems = []
    with tempfile.TemporaryDirectory(prefix="zarn-bench-") as tmp:
        try:
            digests = {}
            for label, side in (("ours", ours), ("peer", peer)):
                _, _, path = _run(side, inner, tmp)
                if not same.startswith("none"):
                    digests[label] = _digest(path, same)
            if digests and digests["ours"][0] != digests["peer"][0]:
                problems.append(f"outputs differ (ours {digests['ours'][1]}, peer {digests['peer'][1]} "
                                f"{'lines' if same != 'stdout' else 'bytes'})")
            samples = {"ours": [], "peer": []}
            for i in range(runs):
                order = (("ours", ours), ("peer", peer)) if i % 2 == 0 else (("peer", peer), ("ours", ours))
                for label, side in order:
                    s, kb, path = _run(side, inner, tmp)
                    if label in digests and _digest(path, same)[0] != digests[label][0]:
                        problems.append(f"{label} output changed between runs")
                    samples[label].append((s, kb))
        except (RunFailed, subprocess.CalledProcessError, OSError) as e:
            return fail(name, str(e))
    med = {k: statistics.median(s for s, _ in v) for k, v in samples.items()}
    lo = {k: min(s for s, _ in v) for k, v in samples.items()}
    hi = {k: max(s for s, _ in v) for k, v in samples.items()}
    kb = {k: max(r for _, r in v) for k, v in samples.items()}
    t_ratio = med["ours"] / med["peer"] if med["peer"] > 0 else float("inf")
    r_ratio = kb["ours"] / kb["peer"] if kb["peer"] > 0 else float("inf")
    if t_target and t_target[0] == "<=+":
        extra = med["ours"] - med["peer"]
        note = (note + "; " if note else "") + f"{extra * 1000:+.2f} ms beside the peer"
        if extra > t_target[1]:
            problems.append(f"time {extra * 1000:+.2f} ms misses {time}")
    elif not _holds(t_ratio, t_target):
        problems.append(f"time {t_ratio:.2f}x misses {time}")
    if ours_max is not None and med["ours"] > float(ours_max):
        problems.append(f"our median {_fmt_t(med['ours'])} misses <= {_fmt_t(float(ours_max))}")
    if ours_max is not None:
        note = (note + "; " if note else "") + f"our median at most {_fmt_t(float(ours_max))}"
    if not _holds(r_ratio, r_target):
        problems.append(f"peak RSS {r_ratio:.2f}x misses {rss}")
    if not _holds(kb["ours"], kb_target):
        problems.append(f"peak RSS {kb['ours']} kB misses {rss_kb} kB")
    if same.startswith("none"):
        note = (note + "; " if note else "") + "outputs not compared: " + (same.partition(":")[2] or "no output")
    verdict = "FAIL" if problems else "ok"
    tt = f"{time}" if time else "-"
    rt = f"{rss}" if rss else (f"{rss_kb} kB" if rss_kb else "-")
    print(f"{verdict:4}  {name}\n"
          f"      ours {_fmt_t(med['ours'])} [{_fmt_t(lo['ours'])} .. {_fmt_t(hi['ours'])}] {kb['ours'] / 1024:.1f} MiB; "
          f"peer {_fmt_t(med['peer'])} [{_fmt_t(lo['peer'])} .. {_fmt_t(hi['peer'])}] {kb['peer'] / 1024:.1f} MiB; "
          f"median of {runs}\n"
          f"      time {t_ratio:.2f}x (target {tt}), peak RSS {r_ratio:.2f}x (target {rt})"
          + (f"\n      {note}" if note else "") + "".join(f"\n      -> {p}" for p in problems), flush=True)
    _record([BENCH, name, f"{med['ours']:.6f}", f"{lo['ours']:.6f}", f"{hi['ours']:.6f}", f"{med['peer']:.6f}",
             f"{t_ratio:.3f}", tt, f"{r_ratio:.3f}", rt, verdict, "; ".join(problems + ([note] if note else []))])
    return not problems


def main(argv):
    if not argv or argv[0] not in ("row", "fail", "check"):
        print(__doc__, file=sys.stderr)
        return 2
    opts = {"runs": None, "same": "stdout", "inner": False, "note": "", "time": None, "rss": None, "rss_kb": None,
            "before_ours": None, "before_peer": None, "name": None, "value": None, "target": None,
            "ours_max": None}
    env = None
    cmds = {"ours": None, "peer": None}
    i, args = 0, argv[1:]
    while i < len(args):
        a = args[i]
        if a in ("--ours", "--peer"):
            j = i + 1
            while j < len(args) and args[j] not in ("--ours", "--peer"):
                j += 1
            cmds[a[2:]] = args[i + 1:j]
            i = j
            continue
        key = a[2:].replace("-", "_")
        if key == "env" and i + 1 < len(args):
            env = env or {"PATH": "/usr/bin:/bin", "LANG": "C"}
            k, _, v = args[i + 1].partition("=")
            env[k] = v
            i += 2
            continue
        if key == "inner":
            opts["inner"] = True
            i += 1
            continue
        if key not in opts or i + 1 >= len(args):
            raise SystemExit(f"bad option {a}")
        opts[key] = args[i + 1]
        i += 2
    if not opts["name"]:
        raise SystemExit("--name is needed")
    if argv[0] == "check":
        return 0 if check(opts["name"], opts["value"], opts["target"], opts["note"]) else 1
    if argv[0] == "fail":
        fail(opts["name"], opts["note"])
        return 1
    if not cmds["ours"] or not cmds["peer"]:
        raise SystemExit("--ours CMD... and --peer CMD... are needed")
    ok = row(opts["name"], Side(cmds["ours"], opts["before_ours"], env),
             Side(cmds["peer"], opts["before_peer"], env),
             time=opts["time"], rss=opts["rss"], rss_kb=opts["rss_kb"],
             runs=int(opts["runs"]) if opts["runs"] else None, same=opts["same"], inner=opts["inner"],
             note=opts["note"], ours_max=opts["ours_max"])
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
