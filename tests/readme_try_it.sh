#!/usr/bin/env bash
# readme_try_it.sh SOURCE_DIR BUILD_DIR
#
# Runs the README's "Try it" blocks as written, taken from the README itself
# (the code block after each "<!-- try-it:NAME -->" marker), the way its
# reader does, each with the clone as its working directory: the build and
# namespace blocks, then the server block and the node block twice (NODE=a,
# NODE=b) in the background as the reader's terminals, the check block until
# it passes, the API block until its answer shows a direct route to node b
# and each node under its own name; the same call on /api/info and
# /api/routes must answer too, and node a's file must be the one its page
# lists, unchanged since its start. Node a's terminal is a reader who runs
# the block again in the same shell once its qel2 is stopped: a directory
# change the block left behind would break that second run, which is the node
# a the checks meet. At the end the programs get the reader's Ctrl+C and the
# clean-up block runs. The variables the README tells the reader to set
# (NODE, FP, A, B) are set from what the programs print.
#
# The one thing of the script's own is isolation: it runs in a mount
# namespace of its own, where the names of network namespaces (/run/netns)
# and the clone's run/ are fresh, empty directories, so that the README's
# fixed names meet neither another run of this test nor the user's own
# namespaces and run/, as on a machine where nobody tried it before.
# Needs root; exit 77 is a skip (no root, or a build directory other than the
# one the README names).
set -euo pipefail

SRC=$(realpath "$1")
BUILD=$(realpath "$2")
SKIP=77
[[ ${CI:-} == true ]] && SKIP=1

cannot_run() {
  echo "readme_try_it: skipped: $*"
  exit "$SKIP"
}
[[ $(id -u) -eq 0 ]] || cannot_run "needs root (network namespaces, TUN devices)"
[[ $BUILD == "$SRC/build/default" ]] || {
  echo "readme_try_it: skipped: the README's commands use build/default, this is $BUILD"
  exit 77
}
for tool in ip unshare mount ping curl make python3; do
  command -v "$tool" >/dev/null || cannot_run "needs $tool"
done

if [[ ${QEL_TRY_IT_ISOLATED:-} != 1 ]]; then
  exec unshare --mount --propagation private env QEL_TRY_IT_ISOLATED=1 bash "$0" "$@"
fi
mkdir -p /run/netns "$SRC/run"
mount -t tmpfs -o mode=0755 qel-try-it /run/netns
mount -t tmpfs -o mode=0755 qel-try-it "$SRC/run"

# The code block after a marker, without its fences.
block() {
  awk -v marker="<!-- try-it:$1 -->" '
    $0 == marker { found = 1; next }
    found && /^```/ { if (inside) exit; inside = 1; next }
    inside { print }
  ' "$SRC/README.md"
}
declare -A BLOCKS
for name in build netns server node check api cleanup; do
  BLOCKS[$name]=$(block "$name")
  [[ -n ${BLOCKS[$name]} ]] || {
    echo "readme_try_it: README has no block try-it:$name"
    exit 1
  }
done
# The block, and once the program it started ends, the block again in the
# same shell.
BLOCKS[node_twice]="${BLOCKS[node]}"$'\n'"${BLOCKS[node]}"

WORK=$(mktemp -d /tmp/qel-try-it-XXXXXX)
PIDS=()
NETNS_MADE=0

cleanup() {
  local code=$?
  trap - EXIT INT TERM
  # The reader's Ctrl+C in each terminal (SIGTERM here: a background job
  # ignores SIGINT), then the clean-up block once the namespace block ran.
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM -- "-$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [[ $NETNS_MADE == 1 ]]; then
    local ns
    for ns in qel-a qel-b; do
      ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    done
    if ! (cd "$SRC" && bash -c "${BLOCKS[cleanup]}") >"$WORK/cleanup.out" 2>&1; then
      echo "readme_try_it: FAILED: the clean-up block: $(cat "$WORK/cleanup.out")"
      [[ $code -ne 0 ]] || code=1
    fi
  fi
  if [[ $code -ne 0 ]]; then
    for f in "$WORK"/*.out "$WORK"/*.json; do
      [[ -f $f ]] && { echo "---- $(basename "$f")"; tail -n 40 "$f"; }
    done
  fi
  rm -rf "$WORK"
  exit "$code"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Runs a block in the clone to its end (a reader's command that returns).
run() {  # run NAME [VAR=VALUE...]
  local name=$1
  shift
  (cd "$SRC" && env "$@" bash -c "${BLOCKS[$name]}") >"$WORK/$name.out" 2>&1
}

# Starts a block in the clone that keeps running, in a process group of its
# own (a terminal of its own), and remembers it.
start() {  # start OUTPUT BLOCK [VAR=VALUE...]
  local out=$1 name=$2
  shift 2
  (cd "$SRC" && exec setsid env "$@" bash -c "${BLOCKS[$name]}") >"$WORK/$out.out" 2>&1 </dev/null &
  PIDS+=($!)
}

# Waits for a condition; the bound only ends a run that hangs.
wait_for() {  # wait_for WHAT SECONDS COMMAND...
  local what=$1 limit=$2
  shift 2
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || {
      echo "readme_try_it: FAILED: no $what within ${limit} s"
      return 1
    }
    sleep 0.2
  done
}

echo "== build block"
run build || {
  echo "readme_try_it: FAILED: the build block"
  exit 1
}
echo "== namespace block"
NETNS_MADE=1
run netns || {
  echo "readme_try_it: FAILED: the namespace block"
  exit 1
}

echo "== server block"
start server server
server_ready() { grep -q '^ready tls=' "$WORK/server.out"; }
wait_for "ready line from the server" 60 server_ready
cat "$WORK/server.out"
FP=$(sed -n 's/^ready .*fingerprint=\([0-9a-f]*\).*/\1/p' "$WORK/server.out")
[[ ${#FP} -eq 64 ]] || {
  echo "readme_try_it: FAILED: no fingerprint in: $(cat "$WORK/server.out")"
  exit 1
}

echo "== node block, NODE=a (twice in one shell) and NODE=b"
start a node_twice NODE=a FP="$FP"
start b node NODE=b FP="$FP"
# A node's output is read from line FROM[node] on: node a's second run is
# judged by what it printed itself.
declare -A FROM=([a]=1 [b]=1)
address() {
  tail -n +"${FROM[$1]}" "$WORK/$1.out" | sed -n 's/.*Network Started: \([0-9.]*\)\/.*/\1/p' |
    head -n 1
}
started() { [[ -n $(address "$1") ]]; }
wait_for "registration of node a" 90 started a
wait_for "registration of node b" 90 started b

# The reader's Ctrl+C in node a's terminal, which stops the qel2 and leaves
# the shell, which then runs the block a second time.
qel2_in() {  # qel2_in NAMESPACE: the pid of the one qel2 there, beside the server in qel-a
  local pid
  for pid in $(ip netns pids "$1"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) == qel2 ]] && echo "$pid"
  done
  return 0
}
first=$(qel2_in qel-a)
[[ $first =~ ^[0-9]+$ ]] || {
  echo "readme_try_it: FAILED: not one qel2 in qel-a: '$first'"
  exit 1
}
FROM[a]=$(($(wc -l <"$WORK/a.out") + 1))
kill -TERM "$first"
ended() { [[ ! -e /proc/$1 ]]; }
wait_for "end of node a's first run" 30 ended "$first"
wait_for "registration of node a's second run" 90 started a
A=$(address a) B=$(address b)
tail -n +"${FROM[a]}" "$WORK/a.out" | grep -h 'Network Started: '
grep -h 'Network Started: ' "$WORK/b.out"

echo "== check block, A=$A B=$B"
wait_for "ping of both nodes" 60 run check A="$A" B="$B"
cat "$WORK/check.out"

# The API block as written, then the same call on the other views: each a
# JSON answer with code 0.
api() {  # api VIEW: the block's call on /api/VIEW, its answer in $WORK/VIEW.json (/ as -)
  (cd "$SRC" && bash -c "${BLOCKS[api]//api\/peers/api/$1}") >"$WORK/${1//\//-}.json" 2>&1
}
answers() {  # answers VIEW [PYTHON-CONDITION on the answer's data `d`]
  api "$1" && python3 -c '
import json, sys
a = json.load(open(sys.argv[1]))
d = a.get("data")
sys.exit(0 if a.get("code") == 0 and eval(sys.argv[2]) else 1)' "$WORK/${1//\//-}.json" "${2:-True}" 2>/dev/null
}
echo "== API block: a direct route to $B"
direct="any(p['ip'] == '$B' and p['route'] and p['route']['metric'] == 1 for p in d)"
wait_for "direct route to $B in the API block's answer" 60 answers peers "$direct"
python3 -m json.tool "$WORK/peers.json"
# The two nodes share a host name; each shows under its own device_name.
named="{(p['ip'], p['name']) for p in d} >= {('$A', 'try-it-a'), ('$B', 'try-it-b')}"
wait_for "each node under its own name in the API block's answer" 10 answers peers "$named"
wait_for "an answer of /api/routes" 10 answers routes
# Node a's file is the one its page lists, and unchanged since its start.
wait_for "try.toml in the page's configuration list" 10 \
  answers config/list "any(c['file_name'] == 'try.toml' for c in d)"
wait_for "an answer of /api/info with an unchanged file" 10 \
  answers info "d['config_changed'] is False and d['current_config_file'] == 'try.toml'"
# The token was set by the reader: never in clear on a node's console.
if grep -q 'try-it-token' "$WORK/a.out" "$WORK/b.out"; then
  echo "readme_try_it: FAILED: a node printed the token it was given"
  exit 1
fi
echo "readme_try_it: PASSED"
