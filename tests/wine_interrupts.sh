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

# The states a row waits for, each seen from outside: the tool writes
# (replacing: its temporary is there; in place: the output has grown and
# is not yet whole), the tool has ended (gone, or a zombie not yet
# waited for), the temporary is gone.
writing() {
  if [ "$mode" = replace ]; then
    compgen -G '.linesort-*' >/dev/null
  else
    local size
    size=$(stat -c %s out.txt)
    [ "$size" -gt 4 ] && [ "$size" -lt "$whole" ]
  fi
}
ended() {
  local _pid _name state
  [ -r "/proc/$pid/stat" ] || return 0
  read -r _pid _name state _ <"/proc/$pid/stat" 2>/dev/null || return 0
  [ "$state" = Z ]
}
writing_or_ended() { ended || writing; }
temporary_gone() { ! compgen -G '.linesort-*' >/dev/null; }

# A run that a loaded machine lets end before it is seen writing is
# started afresh, up to this many times, each saying so.
tries=5

# one_case SIGNAL MODE: MODE is replace (out.txt is replaced) or in-place
# (out.txt has a second name, so it is written in place).  The tool is
# caught writing and stopped (SIGSTOP) there, so that the signal finds it
# in the middle of its writing however busy the machine is.
one_case() {
  local signal=$1 mode=$2 try
  local dir="$work/$signal-$mode"
  whole=$(stat -c %s "$work/sorted.txt")
  for ((try = 1; ; try++)); do
    rm -rf "$dir"
    mkdir -p "$dir"
    cd "$dir"
    ln -f ../big.txt in.txt
    echo old > out.txt
    [ "$mode" = in-place ] && ln -f out.txt other.txt
    # Started as itself, not under timeout, so that the signal reaches it.
    "${tool_command[@]}" in.txt out.txt >/dev/null 2>"$work/$signal-$mode.err" &
    pid=$!
    if ! wait_until 120 writing_or_ended; then
      local sign="its temporary there"
      [ "$mode" = replace ] || sign="out.txt growing"
      problem "the run was neither seen writing ($sign) nor ended within 120 s"
      kill -KILL "$pid" 2>/dev/null || true
      wait "$pid" || true
      cd "$work"
      return
    fi
    # Held where it was seen: unless it ended meanwhile, the signal
    # finds it writing.  A process already on its way out (wine has been
    # seen to end one without a word) is gone before the signal.
    ended || kill -STOP "$pid" 2>/dev/null || true
    local why="got past its writing before it was seen there"
    if ! ended && writing; then
      kill "-$signal" "$pid" 2>/dev/null && break
      why="ended while it was held, before the signal"
    fi
    local gone=0
    kill -CONT "$pid" 2>/dev/null || true
    wait "$pid" || gone=$?
    cd "$work"
    # A run that ended by itself, having failed, is a finding, not a
    # miss.
    if [ "$gone" -ne 0 ] && [ -s "$signal-$mode.err" ]; then
      problem "the run failed by itself (exit status $gone): $(head -c 300 "$signal-$mode.err")"
      return
    fi
    if [ "$try" -ge "$tries" ]; then
      problem "the run was not caught while writing: each of $tries runs $why (the last's exit status $gone)"
      return
    fi
    note "the run $why (exit status $gone); started afresh (try $((try + 1)) of $tries)"
  done
  kill -CONT "$pid" 2>/dev/null || true
  local status=0
  wait "$pid" || status=$?
  # Ended as Windows ends a console program on Ctrl-C, not with success.
  [ "$status" -ne 0 ] || problem "exit status 0"
  # The wine server closes what the process held once it has gone, and
  # then deletes the temporary: waited for, up to 60 s.
  wait_until 60 temporary_gone || problem "left behind, 60 s after the run ended: $(echo .linesort-*)"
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
