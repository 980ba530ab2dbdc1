#!/usr/bin/env bash
# Takes a screenshot of the demo under Xvfb. Usage: screenshot.sh BUILD_DIR OUT.png [FILE]
set -euo pipefail
build=${1:?build dir}
out=${2:?png}
here=$(cd "$(dirname "$0")" && pwd)
file=${3:-$here/../../tests/fixtures/gridwidget/tasks.json}
QT_QPA_PLATFORM=xcb xvfb-run -a "$build/gridwidget/examples/sogrid-demo" "$file" --keys id --sort description \
  --screenshot "$out"
test -s "$out" && echo "wrote $out"
