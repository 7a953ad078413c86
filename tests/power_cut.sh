#!/usr/bin/env bash
# A power cut just after a run that exits 0, as file-system test suites
# make one: a small file system on a loop device, an existing output
# synced to it, the tool run, another program's fsync (which commits the
# journal, and the tool's rename with it), then the file system shut
# down without writing its log out, unmounted and mounted again.  The
# output must hold the old bytes or the new ones, whole, and its folder
# nothing else.  Then a flush that fails, on a volume whose backing store
# is full: the run must fail and keep the old output.
#   power_cut.sh [--row NAME] TOOL [WINE]   as root; exit 77 when it cannot run
#   power_cut.sh --list                     the rows' names
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

checks() {
  need_root
  need_commands losetup mkfs.xfs mkfs.ext4 xfs_io perl
  [ -e /dev/loop-control ] || skip "no loop devices"
}

# input NAME: the input of that name (short: lines of up to 120 bytes;
# long: lines of up to 60 KB), made when first asked for, and what it
# sorts to beside it.
input() {
  [ -e "$work/$1.txt" ] || case $1 in
    short) perl -e 'srand(7); for (1..1000) { print "x" x int(rand(120)), "\n" }' > "$work/short.txt" ;;
    long) perl -e 'srand(8); for (1..1000) { print chr(97 + $_ % 26) x int(rand(60000)), "\n" }' > "$work/long.txt" ;;
  esac
  [ -e "$work/$1.sorted" ] || sorted_of "$work/$1.txt" > "$work/$1.sorted"
}

# The old output: bigger than a page, so that a file left at its size
# with the new bytes unwritten shows.
fixtures() { perl -e 'print "old line $_\n" for 1..2000' > "$work/old.txt"; }

# mount_at_mnt FS: a fresh file system of that kind on a loop device,
# mounted at $work/mnt.
mount_at_mnt() {
  mount_image "$1" "$work/mnt"
  current_loop=$image_loop
}

unmount_image() {
  unmount "$work/mnt"
  detach "$current_loop"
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
  input "$input"
  mount_at_mnt "$fs"
  local dir=$work/mnt/d expected_names
  lay_out_old_output "$dir" "$mode"
  expected_names=$(ls -A "$dir")
  local status=0
  (cd "$dir" && run_tool "$work/$input.txt" out.txt) || status=$?
  [ "$status" -eq 0 ] || problem "exit status $status"
  # Another program's fsync commits the journal; the cut loses the rest.
  xfs_io -f -c 'pwrite -q 0 4k' -c fsync "$work/mnt/journal"
  xfs_io -x -c shutdown "$work/mnt"
  # Read again through a loop device of its own: a program elsewhere on
  # the machine that made a mount namespace meanwhile (unshare -m) holds
  # a copy of the mount, which keeps the cut file system alive after it
  # is unmounted here, and mounting its device again would find that
  # one, not what is on the disk.  xfs is told that the same file system
  # may be mounted twice.
  if ! wait_until 60 try_unmount "$work/mnt"; then
    problem "$work/mnt was still busy 60 s after the cut; the output was not looked at"
    return
  fi
  attach "$work/mnt.img"
  current_loop=$attached_loop
  if [ "$fs" = xfs ]; then mount -o nouuid "$current_loop" "$work/mnt"; else mount "$current_loop" "$work/mnt"; fi
  if cmp -s "$dir/out.txt" "$work/$input.sorted"; then
    :
  elif cmp -s "$dir/out.txt" "$work/old.txt"; then
    :
  else
    problem "the output is neither the old nor the new ($(stat -L -c %s "$dir/out.txt" 2>&1) bytes)"
  fi
  [ "$(ls -A "$dir")" = "$expected_names" ] || problem "the folder holds $(ls -A "$dir" | tr '\n' ' ')"
  unmount_image
}

# A flush that fails: an ext4 volume whose backing file sits on a tmpfs
# that is then filled, as a thin-provisioned volume runs out.  Its writes
# are taken in memory, and fail only when they are flushed.
failed_flush() {
  local mode=$1
  input long
  local store=$work/store
  mkdir -p "$store"
  mount -t tmpfs -o size=20m tmpfs "$store"
  mounts+=("$store")
  truncate -s 64M "$store/volume.img"
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$store/volume.img"
  local loop
  attach "$store/volume.img"
  loop=$attached_loop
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
  [ "$status" -eq 1 ] || problem "exit status $status, not 1"
  if [ "$mode" = replace ]; then
    cmp -s "$dir/out.txt" "$work/old.txt" || problem "the old output was not kept"
    case $err in
      "linesort: out.txt: "*) ;;
      *) problem "stderr: $err" ;;
    esac
  else
    # The volume may also fail before the flush (ext4 turns read-only
    # once its journal cannot be written, at its own time): the run then
    # fails on that error, in the middle of the writing or before it,
    # as README says an I/O error may.  It must still fail.
    case $err in
      "linesort: out.txt: written in place, but not flushed to the disk: "*) ;;
      "linesort: out.txt: "*) note "the volume failed first: $err" ;;
      *) problem "stderr: $err" ;;
    esac
  fi
  [ "$(ls -A "$dir")" = "$expected_names" ] || problem "the folder holds $(ls -A "$dir" | tr '\n' ' ')"
  rm -f "$store/filler"
  unmount "$work/mnt"
  detach "$loop"
  unmount "$store"
}

for fs in xfs ext4; do
  for mode in replace in-place; do
    for input in short long; do
      add_row "power-cut-$fs-$mode-$input-input" power_cut "$fs" "$mode" "$input"
    done
  done
done
add_row failed-flush-replace failed_flush replace
add_row failed-flush-in-place failed_flush in-place
run_rows "$@"
