#!/usr/bin/env bash
# Interrupts and kills of linesort.exe under wine, in the middle of a
# run: no temporary file stays, and an output that is replaced stays as
# it was, while one written in place is finished first.
#   wine_interrupts.sh LINESORT_EXE WINE
set -euo pipefail
exe=$1
wine=$2
work=$PWD/scratch/WineInterrupts
rm -rf "$work"
mkdir -p "$work"
cd "$work"

# About 200 MB in 1000 lines, and the same sorted shortest first.
perl -e 'srand(3); for my $k (0..999) { print chr(97 + $k % 26) x (1 + int(rand(400000))), "\n" }' > big.txt
perl -e 'local $/; my @l = split /(?<=\n)/, <STDIN>; print sort { length($a) <=> length($b) } @l' \
  < big.txt > sorted.txt

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# case SIGNAL MODE: MODE is replace (out.txt is replaced) or in-place
# (out.txt has a second name, so it is written in place).
one_case() {
  local signal=$1 mode=$2
  local dir="$work/$signal-$mode"
  mkdir -p "$dir"
  cd "$dir"
  ln -f ../big.txt in.txt
  echo old > out.txt
  [ "$mode" = in-place ] && ln -f out.txt other.txt
  "$wine" "$exe" in.txt out.txt >/dev/null 2>&1 &
  local pid=$!
  # Until the tool writes: its temporary is there, or, in place, the
  # output has begun to grow.
  local waited=0
  until compgen -G '.linesort-*' >/dev/null || [ "$(stat -c %s out.txt)" -gt 4 ]; do
    sleep 0.01
    waited=$((waited + 1))
    if [ $waited -gt 3000 ] || ! kill -0 "$pid" 2>/dev/null; then
      fail "$signal $mode: the run was not caught while writing"
      wait "$pid" || true
      cd "$work"
      return
    fi
  done
  kill "-$signal" "$pid"
  local status=0
  wait "$pid" || status=$?
  # Ended as Windows ends a console program on Ctrl-C, not with success.
  [ "$status" -ne 0 ] || fail "$signal $mode: exit status 0"
  # The wine server closes what the process held once it has gone, and
  # then deletes the temporary: waited for, up to 20 s.
  local tries=0
  while compgen -G '.linesort-*' >/dev/null && [ $tries -lt 2000 ]; do
    sleep 0.01
    tries=$((tries + 1))
  done
  if compgen -G '.linesort-*' >/dev/null; then
    fail "$signal $mode: left behind: $(echo .linesort-*)"
  fi
  if [ "$mode" = replace ]; then
    [ "$(cat out.txt)" = old ] || fail "$signal $mode: the old output changed"
  elif [ "$signal" = INT ]; then
    cmp -s out.txt ../sorted.txt || fail "$signal $mode: the output is not the whole sorted input"
  fi
  cd "$work"
}

for signal in INT KILL; do
  for mode in replace in-place; do
    one_case "$signal" "$mode"
  done
done
rm -rf "$work"
[ $failures -eq 0 ] || exit 1
echo "interrupts and kills under wine: nothing left behind"
