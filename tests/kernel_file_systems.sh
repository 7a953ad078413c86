#!/usr/bin/env bash
# Outputs that the kernel's own file systems make hard to tell from the
# input, or hard to replace: one file seen through an overlay and through
# its upper layer, a btrfs snapshot's file and the live one, one block device behind two device nodes, a drop box
# (a folder one may write but not read, append-only), and files that
# carry ext4 inode flags or an XFS project and extent size hint.  Each
# row checks the exit status, the standard error where a run must fail,
# the output's bytes, the input's, and that no name was added beside the
# output.
#   kernel_file_systems.sh [--row NAME] TOOL [WINE]   as root; exit 77 when it cannot run
#   kernel_file_systems.sh --list                     the rows' names
set -euo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

checks() {
  need_root
  need_commands losetup mkfs.ext4 mkfs.ext2 chattr lsattr setpriv mknod perl
  [ -e /dev/loop-control ] || skip "no loop devices"
}

# as USER COMMAND...: COMMAND as root or as user 65534, each with a home;
# 65534 with a temporary folder (where wine keeps its server's socket)
# and a wine prefix of its own.  User 65534 runs a copy of the tool
# in the work folder: the build may be where that user cannot go.
as() {
  local who=$1
  shift
  if [ "$who" = nobody ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      env HOME="$work/nobody" TMPDIR="$work/nobody/tmp" WINEPREFIX="$work/nobody/prefix" "$@"
  else
    env HOME="$work/root" "$@"
  fi
}
# as_nobody_ready: the copy of the tool, and for the Windows build a wine
# prefix of 65534's own; row_skip with the reason when that user cannot
# have them.
as_nobody_ready() {
  if [ ! -d "$work/nobody" ]; then
    mkdir -p "$work/nobody/tmp" "$work/nobody/bin"
    cp "$tool" "$work/nobody/bin/"
    chmod -R a+rX "$work/nobody"
    chown -R 65534:65534 "$work/nobody"
  fi
  local copy=$work/nobody/bin/${tool##*/}
  as nobody test -r "$copy" || { row_skip "user 65534 cannot reach $copy"; return 1; }
  if [ -n "$wine" ]; then
    nobody_command=("$wine" "$copy")
    if [ ! -d "$work/nobody/prefix" ]; then
      # shellcheck disable=SC2016 # run at the end
      cleanups+=('as nobody "$wineserver" -k 2>/dev/null')
      as nobody "$wine" wineboot -i </dev/null >/dev/null 2>&1 ||
        { row_skip "wine cannot make a prefix as user 65534"; return 1; }
    fi
  else
    nobody_command=("$copy")
  fi
}

fixtures() {
  mkdir -p "$work/root"
  printf 'pear\nfig\napple\nkiwi\n' > "$work/input"
  sorted_of "$work/input" > "$work/sorted"
  printf 'the old output\n' > "$work/old"
  cp "$work/input" "$work/in.txt"
  chmod 644 "$work/in.txt"
}

list() { ls -A "$1" | LC_ALL=C sort; }

# run DIR WHO ARGS...: runs the tool from DIR (WHO: root or nobody)
# and keeps its exit status in $status and its standard error, without
# CRs, in $err.  The names in each folder of $watch are noted first, for
# no_new_names.
run() {
  local dir=$1 who=$2
  shift 2
  local folder
  names=()
  for folder in "${watch[@]}"; do names+=("$(list "$folder")"); done
  local command=("${tool_command[@]}")
  [ "$who" = root ] || command=("${nobody_command[@]}")
  run_in "$dir" as "$who" timeout 120 "${command[@]}" "$@"
}

# Checks after run.
exits() { check_status "$1"; }
says() { check_err "$1"; }
holds() {  # FILE WANT: FILE holds the bytes of $work/WANT
  cmp -s "$1" "$work/$2" || problem "expected $1 to hold the $2 text, it holds $(head -c 60 "$1" | tr '\n\0' '|.')"
}
# expect_new_name NAME: the run is to add NAME to the first watched folder.
expect_new_name() { names[0]=$(printf '%s\n' ${names[0]:+"${names[0]}"} "$1" | LC_ALL=C sort); }
# What the Windows build cannot be asked to keep is shown, not failed.
differs() { if [ -n "$wine" ]; then echo "note (Windows build): $row: $1"; else problem "$1"; fi; }
no_new_names() {
  local i now
  for i in "${!watch[@]}"; do
    now=$(list "${watch[i]}")
    [ "$now" = "${names[i]}" ] || problem "expected ${watch[i]} to hold only: $(paste -sd ' ' <<<"${names[i]}"), it holds: $(paste -sd ' ' <<<"$now")"
  done
}

# ext4: a fresh file system for the row, at $work/ext4.
ext4() { mount_image ext4 "$work/ext4"; }

# 1. An overlay: the file of the upper layer is one file under two
# devices; a file of the lower layer must not be copied up by a refusal.
# Each row has an overlay of its own: a layer changed under a mounted
# overlay is not seen through it.
row_overlay() {  # INPUT OUTPUT
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || { row_skip "no overlayfs in this kernel"; return; }
  local ov=$work/ov
  rm -rf "$ov"
  mkdir -p "$ov/L" "$ov/U" "$ov/W" "$ov/M"
  cp "$work/input" "$ov/U/in.txt"
  cp "$work/input" "$ov/L/low.txt"
  ln -s "$ov/U/in.txt" "$ov/link"
  mount -t overlay overlay -o "lowerdir=$ov/L,upperdir=$ov/U,workdir=$ov/W" "$ov/M"
  mounts+=("$ov/M")
  watch=("$ov" "$ov/U" "$ov/M")
  run "$ov" root "$1" "$2"
  exits 1
  says "linesort: $2: is the input file; give another output name"
  holds "$ov/U/in.txt" input
  holds "$ov/M/low.txt" input
  no_new_names
}

# 1b. A btrfs snapshot: its files have the numbers of the live ones they
# were taken from, on a device of their own, and are other files all the
# same.  Sorting a snapshot's file back onto the live one is a repair.
row_btrfs_snapshot() {
  command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null || { row_skip "btrfs-progs is missing"; return 0; }
  grep -qw btrfs /proc/filesystems || modprobe btrfs 2>/dev/null || { row_skip "no btrfs in this kernel"; return 0; }
  local at=$work/btrfs
  mount_image btrfs "$at"
  btrfs -q subvolume create "$at/live" >/dev/null
  cp "$work/input" "$at/live/list.txt"
  btrfs -q subvolume snapshot -r "$at/live" "$at/snap" >/dev/null
  watch=("$at/live")
  run "$at" root snap/list.txt live/list.txt
  holds "$at/snap/list.txt" input
  no_new_names
  if [ -n "$wine" ] && [ "$status" -eq 1 ]; then
    # What wine tells of a folder does not say whether it is a view of
    # another (an overlay) or a snapshot: the Windows build refuses both.
    says "linesort: live/list.txt: is the input file; give another output name"
    holds "$at/live/list.txt" input
    [ ${#problems[@]} -gt 0 ] || differs "refused as the input file"
  else
    exits 0
    holds "$at/live/list.txt" sorted
  fi
}

# 2. One block device through /dev and through a node of one's own.
block_device() {  # the device: a loop device of 4096 bytes, at $loop
  [ -z "$wine" ] || { row_skip "wine has no block devices by name"; return 1; }
  ext4
  store=$work/ext4/dev
  mkdir -p "$store"
  printf 'ccc\nb\naa\n' > "$work/device"
  truncate -s 4096 "$work/device"
  cp "$work/device" "$work/device.img"
  attach "$work/device.img"
  loop=$attached_loop
  watch=("$store")
}
row_block_device_two_nodes() {
  block_device || return 0
  mknod "$store/node2" b "$((0x$(stat -c %t "$loop")))" "$((0x$(stat -c %T "$loop")))"
  run "$store" root "$loop" node2
  exits 1
  says "linesort: node2: is the input file; give another output name"
  holds "$loop" device
  no_new_names
}
# A block device is read at offsets, as a file, never copied first: no
# temporary folder is needed.
row_block_device_input() {
  block_device || return 0
  sorted_of "$work/device" > "$work/device.sorted"
  TMPDIR=/nonexistent run "$store" root "$loop" out.txt
  exits 0
  holds "$store/out.txt" device.sorted
  expect_new_name out.txt
  no_new_names
}

# 3. A drop box: user 65534 may write into the folder but not read it,
# and it is append-only, so the output cannot be replaced.
drop_box() {  # DIR, holding out.txt, the old text, which 65534 may write
  mkdir "$1"
  cp "$work/old" "$1/out.txt"
  chown 65534:65534 "$1/out.txt"
  chmod 333 "$1"
  chattr +a "$1"
  watch=("$1")
}
row_drop_box_existing() {
  as_nobody_ready || return 0
  ext4
  chmod 755 "$work/ext4"
  local box=$work/ext4/box1
  drop_box "$box"
  run "$work/ext4" nobody "$work/in.txt" box1/out.txt
  exits 0
  holds "$box/out.txt" sorted
  holds "$work/in.txt" input
  no_new_names
  chattr -a "$box"
}

# A new name can be made in an append-only folder, whole, or be
# refused; nothing else may be left, and the other file is untouched.
row_drop_box_new() {
  as_nobody_ready || return 0
  ext4
  chmod 755 "$work/ext4"
  local box=$work/ext4/box2
  drop_box "$box"
  run "$work/ext4" nobody "$work/in.txt" box2/new.txt
  holds "$work/in.txt" input
  holds "$box/out.txt" old
  if [ "$status" -eq 0 ]; then
    holds "$box/new.txt" sorted
    expect_new_name new.txt
    note "made, whole"
  else
    exits 1
    case $err in
      "linesort: box2/new.txt: "?*) note "refused: $err" ;;
      *) problem "expected on stderr \"linesort: box2/new.txt: REASON\", got \"$err\"" ;;
    esac
  fi
  no_new_names
  chattr -a "$box"
}

# 3b. An append-only folder that root lists: a new output is made whole
# under its name, an existing one is written in place, and no other name
# is left.  The Windows build cannot tell such a folder before it has
# made its replacement there, which wine then cannot delete.
append_only() {
  ext4
  dir=$work/ext4/append
  mkdir "$dir"
  cp "$work/old" "$dir/out.txt"
  chattr +a "$dir"
  watch=("$dir")
}
row_append_only_new() {
  append_only
  run "$work/ext4" root "$work/in.txt" append/new.txt
  exits 0
  holds "$dir/new.txt" sorted
  holds "$dir/out.txt" old
  expect_new_name new.txt
  no_new_names
  chattr -a "$dir"
}
row_append_only_existing() {
  append_only
  run "$work/ext4" root "$work/in.txt" append/out.txt
  if [ -n "$wine" ] && [ "$status" -ne 0 ]; then
    # The refusal names its reason, not another program.
    says "linesort: append/out.txt: Permission denied"
    holds "$dir/out.txt" old
    [ ${#problems[@]} -gt 0 ] || differs "refused ($err), and a replacement is left: $(list "$dir" | paste -sd ' ')"
  else
    exits 0
    holds "$dir/out.txt" sorted
    no_new_names
  fi
  chattr -a "$dir"
}

# 3c. An output written in place (it has a second name) that a 3 MB
# input would overwrite, on a nearly full disk: refused with "No space
# left on device" before its first byte changes, its old bytes kept.
# ext2 sets no room aside (no fallocate): the room is had by writing it.
# An old output of 4 MB of holes (a sparse file) needs room too, though
# the new text is shorter.
row_in_place_on_full_disk() {  # FS OLD: OLD is "old" (the old text) or "holes"
  local fs=$1 old=$2
  local at=$work/full-$fs-$old
  mount_image "$fs" "$at" 8M
  if [ "$old" = holes ]; then truncate -s 4M "$at/out.txt"; else cp "$work/old" "$at/out.txt"; fi
  cp "$at/out.txt" "$work/before-$fs-$old"
  ln "$at/out.txt" "$at/other.txt"
  { head -c 3000000 /dev/zero | tr '\0' 'z'; printf '\nshort\n'; } > "$work/big"
  chmod 644 "$work/big"
  dd if=/dev/zero of="$at/filler" bs=64k 2>/dev/null || true
  truncate -s -256K "$at/filler"
  sync -f "$at"
  watch=("$at")
  run "$at" root "$work/big" out.txt
  exits 1
  says "linesort: out.txt: No space left on device"
  holds "$at/out.txt" "before-$fs-$old"
  holds "$at/other.txt" "before-$fs-$old"
  no_new_names
}

# remount AT: the file system at AT, the last one attached, taken off
# and mounted again.
remount() {
  wait_until 60 try_unmount "$1" || { problem "$1 was still busy after 60 s"; return 1; }
  mount "$attached_loop" "$1"
}

# text_of_size BYTES FILE: 1000 lines of many lengths, BYTES in all.
text_of_size() {
  perl -e 'my $n = shift; my @len = map { 1 + $_ * 7919 % 1000 } 0 .. 999;
    my $sum = 0; $sum += $_ for @len;
    @len = map { int($_ * $n / $sum) || 1 } @len;
    my $t = 0; $t += $_ for @len; $len[-1] += $n - $t;
    print "y" x ($_ - 1), "\n" for @len' "$1" > "$2"
}

# 3d. A file written in place (it has a second name) on a disk with
# FREE left: "full" (filled until no block is left) or a number of KiB.
# The input is BYTES long; the old file as long (same), longer
# (shorter: the text shrinks) or one byte shorter (longer: the text
# grows by a byte, which needs a block more).  Only what the file lacks
# needs room: a same-size or shrinking rewrite goes through on a full
# disk, a growth the disk cannot take fails before the first byte
# changes.  XFS asks free space for room set aside over blocks a file
# has, so setting room aside for all of it refused these; REFLINK 0
# makes an XFS without shared blocks.
row_in_place_room() {  # FS FREE BYTES CHANGE [REFLINK]
  local fs=$1 free=$2 bytes=$3 change=$4 reflink=${5:-}
  command -v "mkfs.${fs%%-*}" >/dev/null || { row_skip "mkfs.$fs is missing"; return; }
  local at=$work/room-$fs
  # XFS takes no file system smaller than 300 MB, btrfs none much smaller
  # than 128 MB.
  local disk=64M
  [ "$fs" != btrfs ] || disk=128M
  [ "${fs%%-*}" != xfs ] && [ "$bytes" -lt 20000000 ] || disk=400M
  if [ -n "$reflink" ]; then
    rm -f "$at.img"
    truncate -s "$disk" "$at.img"
    mkfs.xfs -q -f -m reflink="$reflink" "$at.img" || { row_skip "mkfs.xfs takes no reflink=$reflink"; return; }
    attach "$at.img"
    mkdir -p "$at"
    mount "$attached_loop" "$at"
    mounts+=("$at")
  else
    mount_image "$fs" "$at" "$disk"
  fi
  sync -f "$at"
  text_of_size "$bytes" "$work/room-in"
  chmod 644 "$work/room-in"
  sorted_of "$work/room-in" > "$work/room-sorted"
  case $change in
    same) text_of_size "$bytes" "$at/out.txt" ;;
    shorter) text_of_size $((bytes * 5 / 4)) "$at/out.txt" ;;
    longer) text_of_size $((bytes - 1)) "$at/out.txt" ;;
  esac
  ln "$at/out.txt" "$at/other.txt"
  cp "$at/out.txt" "$work/room-before"
  # Mounted again, the file has the blocks of its bytes and no more: XFS
  # lets go then of what it set aside past the end of a file written.
  remount "$at" || return
  if [ "$free" = full ]; then
    fill_disk "$at/filler"
  else
    local left
    left=$(($(stat -f -c '%a * %S' "$at") - free * 1024))
    [ "$left" -le 0 ] || fallocate -l "$left" "$at/filler"
  fi
  sync -f "$at"
  watch=("$at")
  run "$at" root "$work/room-in" out.txt
  # What the disk kept, read through a new mount.
  remount "$at" || return
  # btrfs writes each change into new blocks: a rewrite needs room for
  # all it writes, and where there is less, it is refused before its
  # first byte changes.  What wine tells of a btrfs mount does not say
  # so (Windows' own btrfs driver does): the Windows build finds out
  # midway.
  if [ "$fs" = btrfs ] && [ "$free" != full ] && [ "$free" -lt $((bytes / 1024)) ]; then
    exits 1
    says "linesort: out.txt: No space left on device"
    cmp -s "$at/out.txt" "$work/room-before" && cmp -s "$at/other.txt" "$work/room-before" ||
      differs "the text was changed before the disk filled: it holds $(head -c 60 "$at/out.txt" | tr '\n\0' '|.')"
  elif [ "$change" = longer ] && [ "$free" = full ]; then
    exits 1
    says "linesort: out.txt: No space left on device"
    holds "$at/out.txt" room-before
    holds "$at/other.txt" room-before
  else
    exits 0
    holds "$at/out.txt" room-sorted
    holds "$at/other.txt" room-sorted
  fi
  no_new_names
}

# 3e. A file written in place (a second name) on a small tmpfs, grown by
# less than the room left but to more than that in all: the growth is
# what is held against the free space, and the run goes through.
row_in_place_growth_fits() {
  local at=$work/tmpfs-growth
  mkdir -p "$at"
  mount -t tmpfs -o size=1m tmpfs "$at"
  mounts+=("$at")
  text_of_size 604253 "$work/growth-in"
  chmod 644 "$work/growth-in"
  sorted_of "$work/growth-in" > "$work/growth-sorted"
  text_of_size 300000 "$at/out.txt"
  ln "$at/out.txt" "$at/other.txt"
  local left
  left=$(($(stat -f -c '%a * %S' "$at") - 442368))
  [ "$left" -le 0 ] || fallocate -l "$left" "$at/filler"
  local free
  free=$(($(stat -f -c '%a * %S' "$at")))
  [ "$free" -gt $((604253 - 300000)) ] && [ "$free" -lt 604253 ] ||
    { problem "the tmpfs has $free bytes free, not room for the growth alone"; return; }
  watch=("$at")
  run "$at" root "$work/growth-in" out.txt
  exits 0
  holds "$at/out.txt" growth-sorted
  holds "$at/other.txt" growth-sorted
  no_new_names
}

# replaced_keeping DIR NAME SHOW: the input sorted onto DIR/NAME, which
# must be replaced whole and show, by the command SHOW FILE, what it
# showed before.
replaced_keeping() {
  local dir=$1 name=$2 show=$3
  local before after
  before=$($show "$dir/$name")
  run "$dir" root "$work/in.txt" "$name"
  exits 0
  holds "$dir/$name" sorted
  holds "$work/in.txt" input
  no_new_names
  after=$($show "$dir/$name")
  [ "$after" = "$before" ] || differs "expected $before, got $after"
}

# 4. ext4 inode flags, one a row.
row_inode_flag() {  # FLAG
  local flag=$1
  ext4
  local dir=$work/ext4/flags
  mkdir -p "$dir"
  watch=("$dir")
  local out=$dir/out-$flag.txt
  cp "$work/old" "$out"
  local why
  why=$(chattr "+$flag" "$out" 2>&1) || { row_skip "chattr refuses it: $why"; rm -f "$out"; return; }
  replaced_keeping "$dir" "out-$flag.txt" lsattr
}

# 5. XFS: a project and an extent size hint, which only an empty file
# takes.
xfs_fields() { xfs_io -c stat "$1" | grep -E 'fsxattr\.(projid|extsize)' | paste -sd ' '; }
row_xfs() {
  command -v mkfs.xfs >/dev/null && command -v xfs_io >/dev/null || { row_skip "mkfs.xfs or xfs_io is missing"; return; }
  # qemu's user-mode emulator passes no FS_IOC_FSGETXATTR to the kernel.
  [ -z "${LINESORT_TEST_EMULATED:-}" ] || { row_skip "the emulator passes no FS_IOC_FSGETXATTR on"; return; }
  local at=$work/xfs
  mount_image xfs "$at"
  local out=$at/out.txt
  : > "$out"
  if ! xfs_io -c 'chproj 42' "$out" 2>/dev/null; then
    wait_until 60 try_unmount "$at" || { problem "$at was still busy after 60 s"; return; }
    mount -o prjquota "$image_loop" "$at"
    xfs_io -c 'chproj 42' "$out" || { row_skip "chproj is refused, with prjquota too"; return; }
  fi
  xfs_io -c 'extsize 1m' "$out"
  cat "$work/old" >> "$out"
  watch=("$at")
  replaced_keeping "$at" out.txt xfs_fields
}

# 6. A sparse input of 4 GiB in two lines, 3 GiB and then 1 GiB, each
# of zeros up to its newline, sorted into a new file on an XFS of 600
# MB: the records are copied inside the file system, which shares their
# blocks and keeps their holes, so the output fits where room for all
# its 4 GiB could not be had.
sparse_lines() {  # FILE FIRST: a 4 GiB file whose first line is FIRST GiB
  truncate -s 4G "$1"
  printf '\n' | dd of="$1" bs=1 seek=$((($2 << 30) - 1)) conv=notrunc status=none
  printf '\n' | dd of="$1" bs=1 seek=$(((4 << 30) - 1)) conv=notrunc status=none
}
row_xfs_sparse() {
  command -v mkfs.xfs >/dev/null || { row_skip "mkfs.xfs is missing"; return; }
  [ -z "$wine" ] || { row_skip "the Windows build copies no part of a file inside the system"; return; }
  local at=$work/xfs-sparse
  mount_image xfs "$at" 600M
  sparse_lines "$at/in.txt" 3
  sparse_lines "$work/sparse.sorted" 1
  watch=("$at")
  run "$at" root in.txt new.txt
  exits 0
  holds "$at/new.txt" sparse.sorted
  expect_new_name new.txt
  no_new_names
}

# 6b. The same input, from the work folder, sorted into a new file on a
# btrfs of 600 MB that compresses what it is given: the records are read
# and written, the room for 4 GiB cannot be had, and the zeros, written
# all the same, take next to none.
row_btrfs_compressed_sparse() {
  command -v mkfs.btrfs >/dev/null || { row_skip "mkfs.btrfs is missing"; return; }
  grep -qw btrfs /proc/filesystems || modprobe btrfs 2>/dev/null || { row_skip "no btrfs in this kernel"; return; }
  local at=$work/btrfs-zstd
  mount_image btrfs "$at" 600M
  mount -o remount,compress=zstd "$at"
  sparse_lines "$work/sparse.txt" 3
  sparse_lines "$work/sparse.sorted" 1
  watch=("$at")
  run "$at" root "$work/sparse.txt" new.txt
  exits 0
  holds "$at/new.txt" sparse.sorted
  expect_new_name new.txt
  no_new_names
}

# 7. FAT32 through the kernel's vfat, which has no holes: a large output
# (MB MB, which two threads would write), new, replacing out.txt, or
# written in place through a symbolic link from the work folder.
row_vfat_large() {  # MB CASE: CASE is new, replaced or in-place
  local mb=$1 case=$2
  command -v mkfs.vfat >/dev/null || { row_skip "mkfs.vfat is missing"; return; }
  grep -qw vfat /proc/filesystems || modprobe vfat 2>/dev/null || { row_skip "no vfat in this kernel"; return; }
  local at=$work/vfat
  rm -f "$at.img"
  truncate -s 200M "$at.img"
  mkfs.vfat -F 32 "$at.img" >/dev/null
  attach "$at.img"
  mkdir -p "$at"
  mount "$attached_loop" "$at"
  mounts+=("$at")
  [ -e "$work/in-$mb.txt" ] || {
    perl -e 'print "y" x ($_ * 7919 % ($ARGV[0] * 2000)), "\n" for 1 .. 1000' "$mb" > "$work/in-$mb.txt"
    cp "$work/in-$mb.txt" "$work/in-$mb.before"
    sorted_of "$work/in-$mb.txt" > "$work/in-$mb.sorted"
  }
  cp "$work/old" "$at/out.txt"
  watch=("$at")
  local named=out.txt written=out.txt
  case $case in
    new) named=new.txt written=new.txt; expect_new_name new.txt ;;
    in-place) ln -sfn "$at/out.txt" "$work/link.txt"; named=$work/link.txt ;;
  esac
  run "$at" root "$work/in-$mb.txt" "$named"
  exits 0
  holds "$at/$written" "in-$mb.sorted"
  holds "$work/in-$mb.txt" "in-$mb.before"
  no_new_names
}

add_row overlay-upper-file-under-its-layer-name row_overlay M/in.txt U/in.txt
add_row overlay-link-to-the-upper-file row_overlay M/in.txt link
add_row overlay-lower-file-under-one-name row_overlay M/low.txt M/low.txt
add_row btrfs-snapshot-onto-the-live-file row_btrfs_snapshot
add_row block-device-and-a-second-node row_block_device_two_nodes
add_row block-device-input-read-as-a-file row_block_device_input
add_row drop-box-existing-output row_drop_box_existing
add_row drop-box-new-output row_drop_box_new
add_row append-only-folder-new-output row_append_only_new
add_row append-only-folder-existing-output row_append_only_existing
add_row full-ext2-in-place-keeps-old-text row_in_place_on_full_disk ext2 old
add_row full-ext2-in-place-keeps-holes row_in_place_on_full_disk ext2 holes
add_row full-ext4-in-place-keeps-holes row_in_place_on_full_disk ext4 holes
add_row xfs-in-place-48-MB-same-size-with-7.5-MB-free row_in_place_room xfs 7500 48452500 same
for fs in xfs ext4; do
  add_row "full-$fs-in-place-same-size-one-writer" row_in_place_room "$fs" full 1228801 same
  add_row "full-$fs-in-place-same-size-two-writers" row_in_place_room "$fs" full 10493953 same
  add_row "full-$fs-in-place-shorter" row_in_place_room "$fs" full 1228801 shorter
  add_row "full-$fs-in-place-one-byte-longer-is-refused" row_in_place_room "$fs" full 1228801 longer
done
add_row full-xfs-without-reflink-in-place-same-size row_in_place_room xfs full 1228801 same 0
add_row btrfs-in-place-same-size-with-3-MiB-free-is-refused row_in_place_room btrfs 3072 10493953 same
add_row btrfs-in-place-same-size-with-room-for-all-of-it row_in_place_room btrfs 16384 10493953 same
add_row tmpfs-in-place-growth-fits-but-not-the-whole row_in_place_growth_fits
for flag in s u t x d A S c; do
  add_row "ext4-inode-flag-$flag" row_inode_flag "$flag"
done
add_row xfs-project-and-extent-size-hint row_xfs
add_row xfs-sparse-4-GiB-of-two-lines-into-a-new-file-on-600-MB row_xfs_sparse
add_row btrfs-compressed-sparse-4-GiB-from-the-work-folder-into-a-new-file-on-600-MB row_btrfs_compressed_sparse
for mb in 9 48; do
  for case in new replaced in-place; do
    add_row "vfat-fat32-$mb-MB-output-$case" row_vfat_large "$mb" "$case"
  done
done
run_rows "$@"
