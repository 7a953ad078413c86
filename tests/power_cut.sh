#!/usr/bin/env bash
# A power cut just after a run that exits 0, as file-system test suites
# make one: a small file system on a loop device, an existing output
# synced to it, the tool run, another program's fsync (which commits the
# journal, and the tool's rename with it), then the file system shut
# down without writing its log out, unmounted and mounted again.  The
# output must hold the old bytes or the new ones, whole, and its folder
# nothing else.  Then a flush that fails, on a volume whose backing store
# is full: the run must fail and keep the old output.
#   power_cut.sh TOOL [WINE]     run as root; exit 77 when it cannot run
set -euo pipefail
tool=$(realpath "$1")
wine=${2:-}

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting file systems takes root"
for need in losetup mkfs.xfs mkfs.ext4 xfs_io perl; do
  command -v "$need" >/dev/null || skip "$need is missing"
done
[ -e /dev/loop-control ] || skip "no loop devices"

work=$(mktemp -d "${TMPDIR:-/tmp}/linesort-power-cut.XXXXXX")
mounts=()
loops=()
cleanup() {
  local at
  for at in "${mounts[@]}"; do
    mountpoint -q "$at" && { umount "$at" 2>/dev/null || umount -l "$at"; }
  done
  local loop
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

if [ -n "$wine" ]; then
  # A prefix of root's own: the suite's other prefixes belong to the
  # user it runs as.
  export LC_ALL=C.UTF-8 WINEDEBUG=-all
  export WINEPREFIX=${LINESORT_WINEPREFIX:-$(dirname "$tool")/wine-prefix-root}
  export HOME=$work/home
  mkdir -p "$HOME"
  [ -d "$WINEPREFIX" ] || "$wine" wineboot -i </dev/null >/dev/null 2>&1
  run_tool() { "$wine" "$tool" "$@"; }
else
  run_tool() { "$tool" "$@"; }
fi

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Inputs, and what each sorts to.
sorted_of() { perl -e 'local $/; my @l = split /(?<=\n)/, <STDIN>; print sort { length($a) <=> length($b) } @l'; }
perl -e 'srand(7); for (1..1000) { print "x" x int(rand(120)), "\n" }' > "$work/short.txt"
perl -e 'srand(8); for (1..1000) { print chr(97 + $_ % 26) x int(rand(60000)), "\n" }' > "$work/long.txt"
for input in short long; do sorted_of < "$work/$input.txt" > "$work/$input.sorted"; done
# The old output: bigger than a page, so that a file left at its size
# with the new bytes unwritten shows.
perl -e 'print "old line $_\n" for 1..2000' > "$work/old.txt"

# mount_image FS: a fresh file system of that kind on a loop device,
# mounted at $work/mnt.
mount_image() {
  local fs=$1
  local image=$work/$fs.img
  rm -f "$image"
  truncate -s 512M "$image"
  local loop
  loop=$(losetup --find --show "$image")
  loops+=("$loop")
  if [ "$fs" = xfs ]; then mkfs.xfs -q -f "$loop"; else mkfs.ext4 -q -F "$loop"; fi
  mkdir -p "$work/mnt"
  mount "$loop" "$work/mnt"
  mounts+=("$work/mnt")
  current_loop=$loop
}

unmount_image() {
  umount "$work/mnt"
  losetup -d "$current_loop"
}

# lay_out_old_output DIR MODE: the old output in DIR, synced; in place,
# out.txt is a symbolic link to target.txt.
lay_out_old_output() {
  local dir=$1 mode=$2
  mkdir -p "$dir"
  cp "$work/old.txt" "$dir/target.txt"
  if [ "$mode" = in-place ]; then ln -s target.txt "$dir/out.txt"; else mv "$dir/target.txt" "$dir/out.txt"; fi
  sync -f "$dir"
}

# power_cut FS MODE INPUT: MODE is replace (out.txt is a file of its own)
# or in-place (out.txt is a symbolic link to the file).
power_cut() {
  local fs=$1 mode=$2 input=$3
  local row="$fs, $mode, $input input"
  mount_image "$fs"
  local dir=$work/mnt/d expected_names
  lay_out_old_output "$dir" "$mode"
  expected_names=$(ls -A "$dir")
  local status=0
  (cd "$dir" && run_tool "$work/$input.txt" out.txt) || status=$?
  [ "$status" -eq 0 ] || fail "$row: exit status $status"
  # Another program's fsync commits the journal; the cut loses the rest.
  xfs_io -f -c 'pwrite -q 0 4k' -c fsync "$work/mnt/journal"
  xfs_io -x -c shutdown "$work/mnt"
  umount "$work/mnt"
  mount "$current_loop" "$work/mnt"
  if cmp -s "$dir/out.txt" "$work/$input.sorted"; then
    :
  elif cmp -s "$dir/out.txt" "$work/old.txt"; then
    :
  else
    fail "$row: the output is neither the old nor the new ($(stat -L -c %s "$dir/out.txt" 2>&1) bytes)"
  fi
  [ "$(ls -A "$dir")" = "$expected_names" ] || fail "$row: the folder holds $(ls -A "$dir" | tr '\n' ' ')"
  unmount_image
}

for fs in xfs ext4; do
  for mode in replace in-place; do
    for input in short long; do
      power_cut "$fs" "$mode" "$input"
    done
  done
done

# A flush that fails: an ext4 volume whose backing file sits on a tmpfs
# that is then filled, as a thin-provisioned volume runs out.  Its writes
# are taken in memory, and fail only when they are flushed.
failed_flush() {
  local mode=$1
  local row="a failed flush, $mode"
  local store=$work/store
  mkdir -p "$store"
  mount -t tmpfs -o size=20m tmpfs "$store"
  mounts+=("$store")
  truncate -s 64M "$store/volume.img"
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$store/volume.img"
  local loop
  loop=$(losetup --find --show "$store/volume.img")
  loops+=("$loop")
  current_loop=$loop
  mkdir -p "$work/mnt"
  mount "$loop" "$work/mnt"
  mounts+=("$work/mnt")
  local dir=$work/mnt/d expected_names
  lay_out_old_output "$dir" "$mode"
  expected_names=$(ls -A "$dir")
  dd if=/dev/zero of="$store/filler" bs=1M status=none 2>/dev/null || true
  local status=0
  (cd "$dir" && run_tool "$work/long.txt" out.txt >/dev/null 2>"$work/err") || status=$?
  local err
  err=$(tr -d '\r' < "$work/err")
  [ "$status" -eq 1 ] || fail "$row: exit status $status, not 1"
  if [ "$mode" = replace ]; then
    cmp -s "$dir/out.txt" "$work/old.txt" || fail "$row: the old output was not kept"
    case $err in
      "linesort: out.txt: "*) ;;
      *) fail "$row: stderr: $err" ;;
    esac
  else
    # The volume may also fail before the flush (ext4 turns read-only
    # once its journal cannot be written, at its own time): the run then
    # fails on that error, in the middle of the writing or before it,
    # as README says an I/O error may.  It must still fail.
    case $err in
      "linesort: out.txt: written in place, but not flushed to the disk: "*) ;;
      "linesort: out.txt: "*) echo "note: $row: the volume failed first: $err" ;;
      *) fail "$row: stderr: $err" ;;
    esac
  fi
  [ "$(ls -A "$dir")" = "$expected_names" ] || fail "$row: the folder holds $(ls -A "$dir" | tr '\n' ' ')"
  rm -f "$store/filler"
  umount "$work/mnt" 2>/dev/null || umount -l "$work/mnt"
  losetup -d "$loop" 2>/dev/null || true
  umount "$store"
}

failed_flush replace
failed_flush in-place

[ "$failures" -eq 0 ] || exit 1
echo "every cut left the old output or the new one, whole; failed flushes failed the run"
