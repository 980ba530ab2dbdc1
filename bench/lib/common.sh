# Sourced by the bench/*/run scripts: `row` measures one row (see benchlib.py),
# `need` stops the benchmark loudly when a program it needs is missing.
# `status` turns 1 when a row misses its target; end a script with `exit $status`.
bench_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
bench_py=/usr/bin/python3  # Debian's, with python3-apt: the python3 on PATH may lack it
status=0
row() { "$bench_py" "$bench_lib/benchlib.py" row "$@" || status=1; }
check() { "$bench_py" "$bench_lib/benchlib.py" check "$@" || status=1; }
bench_fail() {  # name why...
  local name=$1; shift
  "$bench_py" "$bench_lib/benchlib.py" fail --name "$name" --note "$*" || true
  status=1
}
need() {  # program...: every one must be an executable file or a command on PATH
  local p
  for p in "$@"; do
    if [[ ! -x "$p" ]] && ! command -v "$p" >/dev/null 2>&1; then
      bench_fail "${ZARN_BENCH_NAME:-$(basename "$(dirname "$0")")}" "missing $p (run make release)"
      exit 1
    fi
  done
}
