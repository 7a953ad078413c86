#!/usr/bin/env bash
# linesort.exe under wine on a FIFO given by name.  wine opens a FIFO
# without waiting for a writer, and reads it as empty alike before a
# writer has come and once the last has gone: a FIFO that gives nothing
# is refused with the old output whole; one whose writer is there is
# read to its end.  Names outside ASCII among them.
#   wine_fifos.sh LINESORT_EXE WINE
set -euo pipefail
exe=$1
wine=$2
work=$PWD/scratch/WineFifos
rm -rf "$work"
mkdir -p "$work"
cd "$work"

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
old='a much longer old line
another old line'

# case NAME WRITER: WRITER is late (the FIFO is written only once the
# run has ended or has waited 3 s), first (it is open, and written a
# second after the run starts), or empty (it is open, and closed
# without a byte).
one_case() {
  local name=$1 writer=$2
  local fifo="ωμέγα-$name.fifo"
  rm -f "$fifo" out.txt err.txt
  mkfifo "$fifo"
  printf '%s\n' "$old" > out.txt
  local feeder=""
  if [ "$writer" = first ]; then
    (exec 3>"$fifo"; sleep 1; printf 'pear\nfig\n' >&3; sleep 0.5; printf 'kiwi\n' >&3) &
    feeder=$!
  elif [ "$writer" = empty ]; then
    (exec 3>"$fifo"; sleep 1) &
    feeder=$!
  fi
  [ -z "$feeder" ] || sleep 0.2  # the writer has it open
  "$wine" "$exe" "$fifo" out.txt >/dev/null 2>err.txt &
  local pid=$!
  if [ "$writer" = late ]; then
    local waited=0
    while kill -0 "$pid" 2>/dev/null && [ $waited -lt 300 ]; do
      sleep 0.01
      waited=$((waited + 1))
    done
    # A run that waits for the writer gets it now; one that has ended
    # leaves the writer waiting for a reader, which this one is.
    (printf 'pear\nfig\n' > "$fifo") &
    feeder=$!
  fi
  local status=0
  wait "$pid" || status=$?
  if kill -0 "$feeder" 2>/dev/null; then
    cat "$fifo" >/dev/null 2>&1 || true
  fi
  wait "$feeder" 2>/dev/null || true
  local got
  got=$(cat out.txt)
  if [ "$status" -eq 0 ]; then
    case "$writer" in
      first) [ "$got" = $'fig\npear\nkiwi' ] || fail "$name: exit 0, output: $got" ;;
      late) [ "$got" = $'fig\npear' ] || fail "$name: exit 0, output: $got" ;;
      empty) fail "$name: exit 0 on a FIFO that gave nothing, output: $got" ;;
    esac
  else
    [ "$writer" != first ] || fail "$name: exit $status: $(cat err.txt)"
    [ "$got" = "$old" ] || fail "$name: exit $status, and the old output is now: $got"
    [ "$(wc -l < err.txt)" -eq 1 ] && grep -q "^linesort: $fifo: " err.txt ||
      fail "$name: the diagnostic is: $(cat err.txt)"
  fi
  [ "$(ls -A | LC_ALL=C sort)" = "$(printf '%s\n' err.txt out.txt "$fifo" | LC_ALL=C sort)" ] ||
    fail "$name: left behind: $(ls -A)"
  rm -f "$fifo"
}

one_case "a writer that comes late" late
one_case "a writer that is there first" first
one_case "a writer that closes having written nothing" empty
rm -rf "$work"
[ $failures -eq 0 ] || exit 1
echo "FIFOs under wine: the old output is never lost to a writer still to come"
