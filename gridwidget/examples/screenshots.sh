#!/usr/bin/env bash
# Screenshots of the grid, its row and header menus and a chart under Xvfb.
# Usage: screenshots.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=${1:?build dir}
out=${2:?output folder}
here=$(cd "$(dirname "$0")" && pwd)
fixtures=$here/../../tests/fixtures/gridwidget
demo=$build/gridwidget/examples/sogrid-demo
mkdir -p "$out"
export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=${XDG_RUNTIME_DIR:-$(mktemp -d)}
shoot() { xvfb-run -a -s "-screen 0 1280x800x24" "$demo" "$@"; }
shoot "$fixtures/tasks.json" --keys id --sort description --screenshot "$out/grid.png"
shoot "$fixtures/hostile.json" --menu row --screenshot "$out/rowmenu.png"
shoot "$fixtures/hostile.json" --menu header --screenshot "$out/headermenu.png"
shoot "$fixtures/abc.json" --chart letter --screenshot "$out/chart.png"
shoot "$fixtures/tasks.json" --chart install_status --top 2 --screenshot "$out/chart-top2.png"
for f in grid rowmenu headermenu chart chart-top2; do test -s "$out/$f.png" && echo "wrote $out/$f.png"; done
