#!/usr/bin/env bash
# verify_unit.sh UNIT BINARY: `systemd-analyze verify` on the unit, with its
# ExecStart pointing at BINARY (the unit names the installed path, which a
# build tree does not have). Any message counts as a failure: systemd only
# warns about unknown keys and bad values. Exit 77 (skip) without
# systemd-analyze.
set -euo pipefail
unit=$1
binary=$2
if ! command -v systemd-analyze >/dev/null; then
  echo "systemd-analyze missing (scripts/install-deps.sh test, or make deps-test, installs systemd)"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed "s|^ExecStart=/usr/local/bin/qel2 |ExecStart=$binary |" "$unit" >"$dir/qel2.service"
grep -q "^ExecStart=$binary --service" "$dir/qel2.service" || {
  echo "ExecStart does not run /usr/local/bin/qel2 --service"
  exit 1
}
out=$(SYSTEMD_LOG_LEVEL=notice systemd-analyze verify "$dir/qel2.service" 2>&1) || {
  echo "$out"
  exit 1
}
if [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
echo "qel2.service: clean"
