# shellcheck shell=bash
# What the shell tests share, sourced by each: the checks that decide
# whether a script can run, its work folder and what it mounts, wine,
# one way to run the tool, one way to report a row, and the model of the
# tool's output that every expected output is made with.
#
# A script declares its rows with add_row and ends with run_rows "$@":
#   SCRIPT.sh --list                     the names of its rows
#   SCRIPT.sh [--row NAME] TOOL [WINE]   every row, or the one named
# A row passes, fails (exit status 1, "FAIL: NAME: what was wrong") or
# cannot run here ("skipped: NAME: why"); a run of rows that failed none
# and skipped one exits 77, which CTest counts as skipped.

# skip REASON: the whole script cannot run here.
skip() { echo "skipped: $*"; exit 77; }

need_root() { [ "$(id -u)" -eq 0 ] || skip "mounting file systems takes root"; }
need_commands() {
  local c
  for c; do command -v "$c" >/dev/null || skip "$c is missing"; done
}

# --- The model ---------------------------------------------------------

# sorted_of FILE [EOL]: what linesort must write for FILE.  A line is
# every byte up to and including its newline, or the bytes after the
# last newline; its length counts a CR LF end as one character.  Only
# the first 1000 lines, ordered by length, lines of equal length in the
# input's order.  A last line without a newline gets EOL when it is not
# written last: by default the line end of the build under test (LF;
# CR LF from the Windows build).
sorted_of() {
  perl -e '
    use strict;
    use sort "stable";
    my ($name, $eol) = @ARGV;
    open my $f, "<:raw", $name or die "sorted_of: $name: $!\n";
    binmode STDOUT;
    my $in = do { local $/; <$f> };
    $in = "" unless defined $in;
    my @lines = $in =~ /[^\n]*\n|[^\n]+\z/g;
    splice @lines, 1000 if @lines > 1000;
    my @sorted = map { $_->[1] }
      sort { $a->[0] <=> $b->[0] }
      map { [length($_) - (/\r\n\z/ ? 1 : 0), $_] } @lines;
    for my $k (0 .. $#sorted) {
      print $sorted[$k];
      print $eol if $k < $#sorted && $sorted[$k] !~ /\n\z/;
    }' "$1" "${2-${line_end:-$'\n'}}"
}

# --- Waiting -----------------------------------------------------------

# wait_until SECONDS COMMAND...: COMMAND is run every 10 ms until it
# succeeds (status 0) or SECONDS have passed (status 1).
wait_until() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.01
  done
}

# --- The work folder and what is mounted in it -------------------------

mounts=()
loops=()
cleanups=()   # commands run first at the end, last added first

# make_work NAME: $work, a fresh folder of the script's own that every
# user can enter (rows run the tool as user 65534 from there).
make_work() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/linesort-$1.XXXXXX")
  chmod 755 "$work"
  trap lib_cleanup EXIT
  trap 'exit 1' INT TERM HUP
}

# unmount AT: AT taken off once nothing holds it.  A process that passes
# through it (a row's tool still ending, another suite's scan of the
# mounts) makes it busy for a moment: that is waited for, up to 60 s,
# and then it is taken off lazily, which is said.  A driver that died
# leaves its mount point unreadable: fusermount3 still takes it off.
try_unmount() {
  { command -v fusermount3 >/dev/null && fusermount3 -u -q "$1" 2>/dev/null; } || umount "$1" 2>/dev/null
}
unmount() {
  wait_until 60 try_unmount "$1" && return 0
  echo "note: $1 was still busy after 60 s; unmounted lazily"
  umount -l "$1" 2>/dev/null || true
}
mounted() { grep -qF " $1 " /proc/self/mountinfo; }

# release: what the script mounted and attached, taken off, the last
# first.
release() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    ! mounted "${mounts[i]}" || unmount "${mounts[i]}"
  done
  for ((i = ${#loops[@]} - 1; i >= 0; i--)); do detach "${loops[i]%%|*}"; done
  mounts=()
  loops=()
}

# attach IMAGE: a loop device for IMAGE, in $attached_loop, detached by
# release.
attach() {
  attached_loop=$(losetup --find --show "$1") || return 1
  loops+=("$attached_loop|$(realpath "$1")")
}
# detach LOOP: the loop device taken off, once, and only while it is
# still the one attached here: a number given back may already be
# another run's.
detach() {
  local i
  for i in "${!loops[@]}"; do
    [ "${loops[i]%%|*}" = "$1" ] || continue
    [ "$(losetup -n -O BACK-FILE "$1" 2>/dev/null)" != "${loops[i]#*|}" ] || losetup -d "$1" 2>/dev/null || true
    unset 'loops[i]'
    loops=("${loops[@]}")
    return
  done
}

# At the end, however the script ends: its background processes (a
# tool run, a writer) ended and waited for, then its clean-ups, its
# mounts and loop devices, and its folder.  A clean-up that fails is
# said, and leaves the script's exit status as its rows made it.
lib_cleanup() {
  local status=$? i left
  set +e
  if [ -n "${in_row:-}" ]; then
    echo "FAIL: $row: stopped by a command that failed (exit status $status), before its checks ended"
  fi
  left=$(jobs -p)
  if [ -n "$left" ]; then
    # shellcheck disable=SC2086 # one process id a word
    kill -KILL $left 2>/dev/null
    # shellcheck disable=SC2086
    wait $left 2>/dev/null
  fi
  for ((i = ${#cleanups[@]} - 1; i >= 0; i--)); do eval "${cleanups[i]}"; done
  release
  if [ -n "${work:-}" ] && ! left=$(rm -rf --one-file-system "$work" 2>&1); then
    echo "note: clean-up: $work was not removed whole: $(head -n 3 <<<"$left" | paste -sd ' ')"
  fi
  exit "$status"
}

# mount_image FS AT [SIZE]: a fresh file system of that kind (xfs, ext2,
# ext4, ...) in the image AT.img, on a loop device ($image_loop),
# mounted at AT; 512M unless SIZE is given.
mount_image() {
  local fs=$1 at=$2 size=${3:-512M}
  rm -f "$at.img"
  truncate -s "$size" "$at.img"
  attach "$at.img"
  image_loop=$attached_loop
  case $fs in
    xfs) mkfs.xfs -q -f "$image_loop" ;;
    ext*) "mkfs.$fs" -q -F "$image_loop" ;;
    *) "mkfs.$fs" "$image_loop" >/dev/null ;;
  esac
  mkdir -p "$at"
  mount "$image_loop" "$at"
  mounts+=("$at")
}

# fill_disk FILE: the disk of FILE filled by it: what a stream of
# writes leaves, and then the blocks one at a time, set aside past its
# end (XFS keeps a few back from the writes that it still gives a file
# it has; a FUSE view never meets the full disk with a stream).
fill_disk() {
  local end i
  dd if=/dev/zero of="$1" bs=4k status=none 2>/dev/null || true
  end=$(stat -c %s "$1")
  for i in $(seq 256); do fallocate -n -o $((end + i * 4096)) -l 4096 "$1" 2>/dev/null || break; done
}

# --- wine and the tool -------------------------------------------------

# start_tool: tool_command runs the tool, under wine for the Windows
# build, in the prefix LINESORT_WINEPREFIX names, else WINEPREFIX, else
# one of the script's own (its server stopped at the end); made here if
# it is new.
start_tool() {
  if [ -z "$wine" ]; then
    tool_command=("$tool")
    line_end=$'\n'
    return
  fi
  [ -x "$wine" ] || skip "no wine at $wine"
  export LC_ALL=C.UTF-8 WINEDEBUG=-all HOME=$work/home
  mkdir -p "$HOME"
  wineserver=${wine%/*}/wineserver
  [ -x "$wineserver" ] || wineserver=wineserver
  if [ -n "${LINESORT_WINEPREFIX:-}" ]; then
    export WINEPREFIX=$LINESORT_WINEPREFIX
  elif [ -n "${WINEPREFIX:-}" ]; then
    export WINEPREFIX
  else
    export WINEPREFIX=$work/prefix
    # shellcheck disable=SC2016 # run at the end
    cleanups+=('WINEPREFIX=$work/prefix "$wineserver" -k 2>/dev/null; WINEPREFIX=$work/prefix "$wineserver" -w 2>/dev/null')
  fi
  [ -d "$WINEPREFIX" ] || "$wine" wineboot -i </dev/null >/dev/null 2>&1 ||
    skip "wine cannot make its prefix $WINEPREFIX"
  tool_command=("$wine" "$tool")
  line_end=$'\r\n'
}

# run_tool ARGS...: the tool, given two minutes.
run_tool() { timeout 120 "${tool_command[@]}" "$@"; }

# run_in DIR COMMAND...: COMMAND run from DIR with nothing on its
# standard input; its exit status in $status, its standard output in
# $work/stdout, its standard error in $work/stderr and, without CRs,
# in $err.  What a row checks after it:
#   check_status N         the exit status was N
#   check_err TEXT         standard error was TEXT
#   check_err_like GLOB    standard error matched GLOB
run_in() {
  local dir=$1
  shift
  status=0
  (cd "$dir" && "$@") </dev/null >"$work/stdout" 2>"$work/stderr" || status=$?
  err=$(tr -d '\r' <"$work/stderr")
}
check_status() { [ "$status" -eq "$1" ] || problem "exit status: expected $1, got $status (stderr: ${err:-none})"; }
check_err() { [ "$err" = "$1" ] || problem "stderr: expected \"$1\", got \"$err\""; }
# shellcheck disable=SC2053 # the pattern is one
check_err_like() { [[ $err == $1 ]] || problem "stderr: expected \"$1\", got \"$err\""; }

# --- Rows --------------------------------------------------------------

row_names=()
row_calls=()
# add_row NAME COMMAND [ARGS...]: a row, run as COMMAND ARGS.
add_row() {
  row_names+=("$1")
  shift
  row_calls+=("$(printf '%q ' "$@")")
}

# Within a row: problem TEXT notes what a check expected and what
# happened; row_skip REASON says the row cannot run here (the row then
# returns); note TEXT is shown and fails nothing.
problem() { problems+=("$*"); }
row_skip() { row_skipped=$*; }
note() { echo "note: $row: $*"; }

failures=0
skipped=0
passed=0
run_row() {
  row=$1
  problems=()
  row_skipped=
  in_row=1
  eval "$2"
  in_row=
  release
  if [ ${#problems[@]} -gt 0 ]; then
    echo "FAIL: $row: $(printf '%s; ' "${problems[@]}" | sed 's/; $//')"
    failures=$((failures + 1))
  elif [ -n "$row_skipped" ]; then
    echo "skipped: $row: $row_skipped"
    skipped=$((skipped + 1))
  else
    echo "ok: $row"
    passed=$((passed + 1))
  fi
}

# run_rows "$@": the script's command line (above), then its checks
# (a function `checks`, where it skips what it cannot run), its work
# folder, the tool, its fixtures (a function `fixtures`, if any), and
# its rows.
run_rows() {
  if [ "${1:-}" = --list ]; then
    printf '%s\n' "${row_names[@]}"
    exit 0
  fi
  local only=
  if [ "${1:-}" = --row ]; then
    only=${2:?--row takes a row name}
    shift 2
  fi
  if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: ${0##*/} --list | ${0##*/} [--row NAME] TOOL [WINE]" >&2
    exit 2
  fi
  tool=$(realpath "$1")
  wine=${2:-}
  local i selected=()
  for i in "${!row_names[@]}"; do
    [ -n "$only" ] && [ "${row_names[i]}" != "$only" ] || selected+=("$i")
  done
  [ ${#selected[@]} -gt 0 ] || { echo "${0##*/}: no row named '$only'" >&2; exit 2; }
  ! declare -F checks >/dev/null || checks
  make_work "$(basename "$0" .sh)"
  start_tool
  ! declare -F fixtures >/dev/null || fixtures
  for i in "${selected[@]}"; do run_row "${row_names[i]}" "${row_calls[i]}"; done
  [ "$failures" -eq 0 ] || exit 1
  [ "$skipped" -eq 0 ] || exit 77
  echo "every row passed ($passed)"
}
