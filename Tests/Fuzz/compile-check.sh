#!/usr/bin/env bash
# scripts/fuzz-compile-check on one-file batches that clang 16 refuses or crashes on and on the same code fixed:
# each is checked twice, a failure fails both times (a pass cache never remembers one), and a pass is written,
# with its dependencies, the first time and comes from the cache the second time (the compiler is not run). A pass is
# forgotten when a header it read changes.
#   compile-check.sh <source folder>
set -euo pipefail
source=$1
if ! command -v clang++-16 >/dev/null 2>&1; then
  echo "clang++-16 is not installed: skipped"
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export ONDREL_FUZZ_CHECK_CACHE=$work/cache
# The compiler, through a script that writes down how it is called.
printf '#!/bin/sh\necho "$*" >>%q\nexec clang++-16 "$@"\n' "$work/calls" >"$work/clang"
chmod +x "$work/clang"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# kind, fixture, whether it passes
while read -r kind fixture expected; do
  stamp=$work/$fixture.stamp
  batch=$work/$fixture.batch.cpp
  printf '#include "%s"\n' "$source/Tests/Fuzz/compile-check/$fixture" >"$batch"
  for run in first second; do
    : >"$work/calls"
    if "$source/scripts/fuzz-compile-check" "$kind" "$stamp" "$work/clang" -std=c++20 -fopenmp=libomp \
      "$batch" >"$work/output" 2>&1; then
      result=pass
    else
      result=fail
    fi
    if [[ $result != "$expected" ]]; then
      fail "$kind $fixture, $run run: ${result}ed"
      cat "$work/output"
      continue
    fi
    if [[ $result == fail ]]; then
      [[ ! -e $stamp ]] || fail "$kind $fixture, $run run: failed but left its stamp"
      continue
    fi
    [[ -e $stamp ]] || fail "$kind $fixture, $run run: passed without its stamp"
    grep -q "compile-check/$fixture" "$stamp.d" || fail "$kind $fixture, $run run: no dependency on the fixture"
    compiled=$(grep -cE -- '-fsyntax-only|-O2' "$work/calls" || true)
    if [[ $run == first && $compiled != 1 ]]; then fail "$kind $fixture: compiled $compiled times on the first run"; fi
    if [[ $run == second && $compiled != 0 ]]; then fail "$kind $fixture: compiled again though it passed before"; fi
  done
done <<'CASES'
front-end captured-binding.cpp fail
front-end captured-members.cpp pass
optimise bf16-cast-of-set1.cpp fail
optimise bf16-broadcast.cpp pass
front-end bf16-cast-of-set1.cpp pass
CASES
# A batch whose header changes is compiled again: a valid change passes, a refused one fails.
printf '#include "%s"\nint use() { return value(); }\n' "$work/value.hpp" >"$work/uses.cpp"
printf '#include "%s"\n' "$work/uses.cpp" >"$work/uses.batch.cpp"
while read -r expected compiles header; do
  printf '%s\n' "$header" >"$work/value.hpp"
  : >"$work/calls"
  if "$source/scripts/fuzz-compile-check" front-end "$work/uses.stamp" "$work/clang" -std=c++20 "$work/uses.batch.cpp" \
    >"$work/output" 2>&1; then
    result=pass
  else
    result=fail
  fi
  compiled=$(grep -c -- '-fsyntax-only' "$work/calls" || true)
  if [[ $result != "$expected" || $compiled != "$compiles" ]]; then
    fail "header \"$header\": ${result}ed, compiled $compiled times (expected: ${expected}, $compiles)"
    cat "$work/output"
  fi
done <<'HEADERS'
pass 1 inline int value() { return 1; }
pass 0 inline int value() { return 1; }
pass 1 inline int value() { return 2; }
fail 1 inline int value() { return 2 }
pass 0 inline int value() { return 2; }
HEADERS
((failures == 0))
