#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for FUZZ_SECONDS (default 60) each, from its seed
# corpus in fuzz/corpus/<name>/. New inputs go to build/fuzz/corpus/<name>/ and findings to
# build/fuzz/findings/<name>/, never into the repository; fuzz/<name>.dict, when there is one,
# gives the mutator the input's words. Fails when any target finds something.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
build=build/fuzz
export TMPDIR="$PWD/$build/tmp"
mkdir -p "$TMPDIR"

failed=()
for seeds in fuzz/corpus/*/; do
  name="$(basename "$seeds")"
  binary="$build/fuzz/fuzz_$name"
  [ -x "$binary" ] || { echo "fuzz: no target $binary for $seeds" >&2; exit 1; }
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$findings/")
  [ -f "fuzz/$name.dict" ] && options+=(-dict="fuzz/$name.dict")
  echo "== fuzz_$name for ${seconds}s"
  status=0
  "$binary" "${options[@]}" "$corpus" "$seeds" >"$build/fuzz_$name.log" 2>&1 || status=$?
  rm -rf "${TMPDIR:?}"/*
  if ((status != 0)); then
    failed+=("$name")
    tail -n 40 "$build/fuzz_$name.log" >&2
    echo "fuzz_$name: finding in $findings/ (log: $build/fuzz_$name.log)" >&2
  else
    grep -E '^stat::number_of_executed_units|^stat::peak_rss_mb' "$build/fuzz_$name.log" |
      tr '\n' ' '
    echo
  fi
done

# Every seed folder has its target; every target its seed folder.
for binary in "$build"/fuzz/fuzz_*; do
  name="${binary##*/fuzz_}"
  [ -d "fuzz/corpus/$name" ] || { echo "fuzz: $binary has no seed corpus" >&2; failed+=("$name"); }
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
