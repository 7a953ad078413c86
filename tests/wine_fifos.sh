#!/usr/bin/env bash
# linesort.exe under wine on a FIFO given by name.  wine opens a FIFO
# without waiting for a writer, and reads it as empty alike before a
# writer has come and once the last has gone: a FIFO that gives nothing
# is refused with the old output whole; one whose writer is there is
# read to its end.  Names outside ASCII among them.
#   wine_fifos.sh [--row NAME] LINESORT_EXE WINE
#   wine_fifos.sh --list
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

checks() { need_commands mkfifo; }
fixtures() { [ -n "$wine" ] || skip "runs the Windows build under wine: give the wine loader"; }

old='a much longer old line
another old line'

ended() {
  local _pid _name state
  [ -r "/proc/$pid/stat" ] || return 0
  read -r _pid _name state _ <"/proc/$pid/stat" 2>/dev/null || return 0
  [ "$state" = Z ]
}
writer_ready() { [ -e writer-ready ]; }

# one_case WRITER: WRITER is late (the FIFO is written only once the run
# has ended or has waited 3 s), first (it holds the FIFO open before the
# run starts, and writes to it a second later, and again half a second
# after), or empty (it holds it open, and closes it a second later
# without a byte).
one_case() {
  local writer=$1
  local dir="$work/$writer"
  local fifo="ωμέγα-$writer.fifo"
  mkdir -p "$dir"
  cd "$dir"
  mkfifo "$fifo"
  printf '%s\n' "$old" > out.txt
  local feeder=""
  # A writer that is there first opens the FIFO for reading and writing,
  # which does not wait for a reader, and says it holds it; the run is
  # started once it does.
  if [ "$writer" = first ]; then
    (exec 3<>"$fifo"; : > writer-ready; sleep 1; printf 'pear\nfig\n' >&3; sleep 0.5; printf 'kiwi\n' >&3) &
    feeder=$!
  elif [ "$writer" = empty ]; then
    (exec 3<>"$fifo"; : > writer-ready; sleep 1) &
    feeder=$!
  fi
  if [ -n "$feeder" ] && ! wait_until 60 writer_ready; then
    problem "the writer did not open the FIFO within 60 s"
    return
  fi
  rm -f writer-ready
  "${tool_command[@]}" "$fifo" out.txt >/dev/null 2>err.txt &
  pid=$!
  if [ "$writer" = late ]; then
    # A run that waits for the writer gets it now; one that has ended
    # leaves the writer waiting for a reader, which this script is.
    wait_until 3 ended || true
    (printf 'pear\nfig\n' > "$fifo") &
    feeder=$!
  fi
  local status=0
  wait "$pid" || status=$?
  if ! ended_feeder "$feeder"; then
    cat "$fifo" >/dev/null 2>&1 || true
  fi
  wait "$feeder" 2>/dev/null || true
  local got
  got=$(cat out.txt)
  if [ "$status" -eq 0 ]; then
    case "$writer" in
      first) [ "$got" = $'fig\npear\nkiwi' ] || problem "exit 0, output: $got" ;;
      late) [ "$got" = $'fig\npear' ] || problem "exit 0, output: $got" ;;
      empty) problem "exit 0 on a FIFO that gave nothing, output: $got" ;;
    esac
  else
    [ "$writer" != first ] || problem "exit $status: $(cat err.txt)"
    [ "$got" = "$old" ] || problem "exit $status, and the old output is now: $got"
    [ "$(wc -l < err.txt)" -eq 1 ] && grep -q "^linesort: $fifo: " err.txt ||
      problem "the diagnostic is: $(cat err.txt)"
  fi
  [ "$(ls -A | LC_ALL=C sort)" = "$(printf '%s\n' err.txt out.txt "$fifo" | LC_ALL=C sort)" ] ||
    problem "left behind: $(ls -A)"
  cd "$work"
  rm -rf "$dir"
}
# ended_feeder PID: the late writer is gone (it found the run reading).
ended_feeder() { ! kill -0 "$1" 2>/dev/null; }

add_row a-writer-that-comes-late one_case late
add_row a-writer-that-is-there-first one_case first
add_row a-writer-that-closes-having-written-nothing one_case empty
run_rows "$@"
