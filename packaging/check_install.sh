#!/usr/bin/env bash
# check_install.sh BUILD_DIR: `cmake --install` into a staging directory lays
# out the program, the unit (naming the installed program) and the examples.
set -euo pipefail
build=$1
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build" >/dev/null
prefix=$(sed -n 's/^CMAKE_INSTALL_PREFIX:PATH=//p' "$build/CMakeCache.txt")
unit=$stage$prefix/lib/systemd/system/qel2.service
status=0
for f in "$stage$prefix/bin/qel2" "$unit" "$stage$prefix/share/doc/qel2/README.md" \
  "$stage$prefix/share/doc/qel2/examples/one-server-tls.toml"; do
  [[ -f $f ]] || {
    echo "missing: ${f#"$stage"}"
    status=1
  }
done
[[ -x $stage$prefix/bin/qel2 ]] || { echo "qel2 is not executable"; status=1; }
grep -q "^ExecStart=$prefix/bin/qel2 --service" "$unit" || {
  echo "the unit does not run $prefix/bin/qel2 --service"
  status=1
}
[[ $status -eq 0 ]] && echo "installed layout under $prefix: ok"
exit $status
