#!/usr/bin/env bash
# The TCP stack's table of random paths on many seeds, sharded over several
# processes: each path's seeds are cut into shards of a few seeds, each shard
# runs as one process of the test binary (a gtest filter for the path, the
# seeds through QEL_TCP_PATH_SEEDS and QEL_TCP_PATH_SEED_FROM), and the
# figures of each row, and of each path's "all rows" line, are summed over
# the shards: counts added, means weighted by runs, maxima kept.
#
#   bench/tcp_paths.sh [-n SEEDS] [-f FROM] [-s SEEDS_PER_SHARD] [-j JOBS]
#                      [-b BINARY] [-a] [PATH...]
#
#   -n  seeds a row (default 1024), from seed FROM (-f, default 1)
#   -s  seeds a shard (default 128)
#   -j  processes at once (default 4)
#   -b  the test binary (default build/default/tests/test_netstack of this tree)
#   -a  print every row, not only the "all rows" line of each path
#   PATH  the paths to run (default: every path the binary lists)
#
# Prints the summed lines, then every failing invariant with its seeds, and
# leaves each shard's output in the directory it names. Exits 1 when an
# invariant failed or a shard ended without its figures.
#
# Works on any tree whose test file reads those two variables: copy
# tests/netstack/tcp_random_paths_test.cpp and tcp_sim.h there, build the
# binary, and point -b at it.

set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
seeds=1024
from=1
per_shard=128
jobs=4
binary="$root/build/default/tests/test_netstack"
every_row=0
while getopts "n:f:s:j:b:ah" opt; do
  case $opt in
    n) seeds=$OPTARG ;;
    f) from=$OPTARG ;;
    s) per_shard=$OPTARG ;;
    j) jobs=$OPTARG ;;
    b) binary=$OPTARG ;;
    a) every_row=1 ;;
    *) sed -n '2,/^$/s/^# \{0,1\}//p' "$0"; exit 2 ;;
  esac
done
shift $((OPTIND - 1))

for n in "$seeds" "$from" "$per_shard" "$jobs"; do
  [[ $n =~ ^[1-9][0-9]*$ ]] || { echo "not a positive number: $n" >&2; exit 2; }
done
[[ -x $binary ]] || { echo "no test binary at $binary (build it, or name it with -b)" >&2; exit 2; }

suite="Table/TcpRandomPaths.EveryRunHoldsTheInvariants"
if (($# > 0)); then
  paths=("$@")
else
  mapfile -t paths < <("$binary" --gtest_list_tests --gtest_filter="$suite/*" |
    sed -n 's/^  EveryRunHoldsTheInvariants\/\([^ ]*\).*/\1/p')
fi
((${#paths[@]} > 0)) || { echo "the binary lists no paths" >&2; exit 2; }

out=$(mktemp -d "${TMPDIR:-/tmp}/tcp_paths.XXXXXX")
# One line a shard: the path, its first seed, its seed count, its output.
shards=()
for path in "${paths[@]}"; do
  for ((first = from; first < from + seeds; first += per_shard)); do
    count=$((from + seeds - first < per_shard ? from + seeds - first : per_shard))
    shards+=("$path $first $count $out/$path.$(printf '%010d' "$first").txt")
  done
done

echo "${#paths[@]} paths, seeds $from..$((from + seeds - 1)) a row, ${#shards[@]} shards," \
  "$jobs at once; outputs in $out" >&2
start=$(date +%s)
# The inner script's $0 and $1 are the binary and the suite, and each
# line's fields its $2..$5, expanded there.
# shellcheck disable=SC2016
printf '%s\n' "${shards[@]}" |
  xargs -P "$jobs" -L 1 sh -c 'QEL_TCP_PATH_SEED_FROM=$3 QEL_TCP_PATH_SEEDS=$4 "$0" \
    --gtest_filter="$1/$2" >"$5" 2>&1 || true' "$binary" "$suite"
echo "ran in $(($(date +%s) - start)) s" >&2

files=()
missing=0
for shard in "${shards[@]}"; do
  read -r path first _ file <<<"$shard"
  files+=("$file")
  if ! grep -q "^$path all rows " "$file"; then
    echo "shard $path from seed $first ended without its figures: see $file" >&2
    missing=1
  fi
done

# Sums each figure line by its name (the text before "runs"), token by
# token: a number after "mean" is weighted by the line's runs, one after
# "max" (and an "xN.NN" ratio) is the greatest, any other number is added,
# and words are kept.
awk -v every_row="$every_row" '
  function number(t) { return t ~ /^-?[0-9]+(\.[0-9]+)?$/ }
  /^[a-z_0-9]+ .* runs +[0-9]+ / {
    at = index($0, " runs ")
    name = substr($0, 1, at - 1)
    sub(/ +$/, "", name)
    n = split(substr($0, at + 1), tok, / +/)
    if (!(name in width)) { order[++names] = name; width[name] = n }
    runs = tok[2]
    total[name] += runs
    for (j = 1; j <= n; j++) {
      t = tok[j]
      if (number(t)) {
        kind[name, j] = j > 1 && tok[j - 1] == "mean" ? "mean" : j > 1 && tok[j - 1] == "max" ? "max" : "sum"
        if (kind[name, j] == "mean") sum[name, j] += t * runs
        else if (kind[name, j] == "max") { if (t > sum[name, j]) sum[name, j] = t }
        else sum[name, j] += t
      } else if (t ~ /^x[0-9.]+$/) {
        kind[name, j] = "ratio"
        if (substr(t, 2) + 0 > sum[name, j]) sum[name, j] = substr(t, 2) + 0
      } else {
        kind[name, j] = "word"
        word[name, j] = t
      }
    }
  }
  END {
    for (k = 1; k <= names; k++) {
      name = order[k]
      if (!every_row && name !~ / all rows$/) continue
      line = sprintf("%-50s", name)
      for (j = 1; j <= width[name]; j++) {
        if (kind[name, j] == "word") s = word[name, j]
        else if (kind[name, j] == "ratio") s = sprintf("x%.2f", sum[name, j])
        else if (kind[name, j] == "mean") s = sprintf("%.0f", sum[name, j] / (total[name] ? total[name] : 1))
        else s = sprintf("%.0f", sum[name, j])
        line = line " " s
      }
      print line
    }
  }' "${files[@]}"

# Each row's failing seeds of one invariant, gathered from every shard; the
# first failure (of the lowest shard) described.
failures=$(awk '
  /fails for seeds/ {
    at = index($0, " fails for seeds ")
    what = substr($0, 1, at - 1)
    rest = substr($0, at + length(" fails for seeds "))
    end = index(rest, " (*:")
    if (!(what in seeds)) { order[++n] = what; first[what] = substr(rest, index(rest, "; first, ") + 9) }
    seeds[what] = seeds[what] " " substr(rest, 1, end - 1)
    count[what] += split(substr(rest, 1, end - 1), ignored, " ")
  }
  END {
    for (k = 1; k <= n; k++) {
      w = order[k]
      printf "%s: %d runs, seeds%s (*: the sender overran the offered window); first, %s\n", w, count[w], seeds[w], first[w]
    }
  }' "${files[@]}")
if [[ -n $failures ]]; then
  echo
  echo "failing invariants:"
  printf '%s\n' "$failures"
fi
[[ -z $failures && $missing == 0 ]]
