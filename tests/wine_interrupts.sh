#!/usr/bin/env bash
# Interrupts and kills of linesort.exe under wine, in the middle of a
# run: no temporary file stays, and an output that is replaced stays as
# it was, while one written in place is finished first.
#   wine_interrupts.sh [--row NAME] LINESORT_EXE WINE
#   wine_interrupts.sh --list
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

checks() { need_commands perl; }

# About 200 MB in 1000 lines, and the same sorted shortest first.
fixtures() {
  [ -n "$wine" ] || skip "runs the Windows build under wine: give the wine loader"
  perl -e 'srand(3); for my $k (0..999) { print chr(97 + $k % 26) x (1 + int(rand(400000))), "\n" }' > "$work/big.txt"
  sorted_of "$work/big.txt" > "$work/sorted.txt"
}

writing() { compgen -G '.linesort-*' >/dev/null || [ "$(stat -c %s out.txt)" -gt 4 ]; }
temporary_gone() { ! compgen -G '.linesort-*' >/dev/null; }

# one_case SIGNAL MODE: MODE is replace (out.txt is replaced) or in-place
# (out.txt has a second name, so it is written in place).
one_case() {
  local signal=$1 mode=$2
  local dir="$work/$signal-$mode"
  mkdir -p "$dir"
  cd "$dir"
  ln -f ../big.txt in.txt
  echo old > out.txt
  [ "$mode" = in-place ] && ln -f out.txt other.txt
  # Started as itself, not under timeout, so that the signal reaches it.
  "${tool_command[@]}" in.txt out.txt >/dev/null 2>&1 &
  local pid=$!
  # Until the tool writes: its temporary is there, or, in place, the
  # output has begun to grow; up to 30 s.
  if ! wait_until 30 writing || ! kill -0 "$pid" 2>/dev/null; then
    problem "the run was not caught while writing"
    wait "$pid" || true
    cd "$work"
    return
  fi
  kill "-$signal" "$pid"
  local status=0
  wait "$pid" || status=$?
  # Ended as Windows ends a console program on Ctrl-C, not with success.
  [ "$status" -ne 0 ] || problem "exit status 0"
  # The wine server closes what the process held once it has gone, and
  # then deletes the temporary: waited for, up to 20 s.
  wait_until 20 temporary_gone || problem "left behind: $(echo .linesort-*)"
  if [ "$mode" = replace ]; then
    [ "$(cat out.txt)" = old ] || problem "the old output changed"
  elif [ "$signal" = INT ]; then
    cmp -s out.txt ../sorted.txt || problem "the output is not the whole sorted input"
  fi
  cd "$work"
  rm -rf "$dir"
}

for signal in INT KILL; do
  for mode in replace in-place; do
    add_row "$signal-$mode" one_case "$signal" "$mode"
  done
done
run_rows "$@"
