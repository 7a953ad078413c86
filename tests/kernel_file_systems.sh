#!/usr/bin/env bash
# Outputs that the kernel's own file systems make hard to tell from the
# input, or hard to replace: one file seen through an overlay and through
# its upper layer, a btrfs snapshot's file and the live one, one block device behind two device nodes, a drop box
# (a folder one may write but not read, append-only), and files that
# carry ext4 inode flags or an XFS project and extent size hint.  Each
# row checks the exit status, the standard error where a run must fail,
# the output's bytes, the input's, and that no name was added beside the
# output.
#   kernel_file_systems.sh TOOL [WINE]   run as root; exit 77 when it cannot run
set -euo pipefail
tool=$(realpath "$1")
wine=${2:-}

skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "mounting file systems takes root"
for need in losetup mkfs.ext4 mkfs.ext2 chattr lsattr setpriv mknod; do
  command -v "$need" >/dev/null || skip "$need is missing"
done
[ -e /dev/loop-control ] || skip "no loop devices"

work=$(mktemp -d "${TMPDIR:-/tmp}/linesort-kernel-fs.XXXXXX")
# User 65534 reaches the input and the drop box through it.
chmod 755 "$work"
mounts=()
loops=()
servers=()
cleanup() {
  local who at loop i
  for who in "${servers[@]}"; do as "$who" "${wine%/*}/wineserver" -k 2>/dev/null || true; done
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    at=${mounts[i]}
    mountpoint -q "$at" && { umount "$at" 2>/dev/null || umount -l "$at"; }
  done
  for loop in "${loops[@]}"; do losetup -d "$loop" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM HUP

# as USER COMMAND...: COMMAND as root or as user 65534, each with a home,
# a temporary folder (where wine keeps its server's socket) and a wine
# prefix of its own.
root_prefix=${LINESORT_WINEPREFIX:-$work/root/prefix}
as() {
  local who=$1
  shift
  if [ "$who" = nobody ]; then
    setpriv --reuid=65534 --regid=65534 --clear-groups \
      env HOME="$work/nobody" TMPDIR="$work/nobody/tmp" WINEPREFIX="$work/nobody/prefix" "$@"
  else
    env HOME="$work/root" TMPDIR="$work/root/tmp" WINEPREFIX="$root_prefix" "$@"
  fi
}
# wine_prefix USER: that user's prefix, booted if new.
wine_prefix() {
  mkdir -p "$work/$1/tmp"
  [ "$1" = root ] || chown -R 65534:65534 "$work/$1"
  servers+=("$1")
  as "$1" bash -c '[ -d "$WINEPREFIX" ] || "$0" wineboot -i </dev/null >/dev/null 2>&1' "$wine"
}
if [ -n "$wine" ]; then
  export LC_ALL=C.UTF-8 WINEDEBUG=-all
  wine_prefix root || skip "wine cannot make its prefix $root_prefix"
  tool_command=("$wine" "$tool")
else
  tool_command=("$tool")
fi

failures=0
row_skip() { echo "skipped: $*"; }
# problem TEXT: what a check expected and what happened, gathered for
# the row's one line by verdict.
problem() { problems+="${problems:+; }$*"; }
verdict() {
  [ -z "$problems" ] && return
  echo "FAIL: $1: $problems"
  failures=$((failures + 1))
}
# What the Windows build cannot be asked to keep is shown, not failed.
differs() { if [ -n "$wine" ]; then echo "note (Windows build): $1: $2"; else problem "$2"; fi; }

printf 'pear\nfig\napple\nkiwi\n' > "$work/input"
printf 'fig\npear\nkiwi\napple\n' > "$work/sorted"
printf 'the old output\n' > "$work/old"
cp "$work/input" "$work/in.txt"
chmod 644 "$work/in.txt"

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
  problems=
  status=0
  (cd "$dir" && as "$who" "${tool_command[@]}" "$@" >/dev/null 2>"$work/err") || status=$?
  err=$(tr -d '\r' < "$work/err")
}

# Checks after run.
exits() { [ "$status" -eq "$1" ] || problem "expected exit status $1, got $status (stderr: ${err:-none})"; }
says() { [ "$err" = "$1" ] || problem "expected on stderr \"$1\", got \"$err\""; }
holds() {  # FILE WANT: FILE holds the bytes of $work/WANT
  cmp -s "$1" "$work/$2" || problem "expected $1 to hold the $2 text, it holds $(head -c 60 "$1" | tr '\n\0' '|.')"
}
no_new_names() {
  local i now
  for i in "${!watch[@]}"; do
    now=$(list "${watch[i]}")
    [ "$now" = "${names[i]}" ] || problem "expected ${watch[i]} to hold only: $(paste -sd ' ' <<<"${names[i]}"), it holds: $(paste -sd ' ' <<<"$now")"
  done
}

# mount_image FS AT [SIZE]: a fresh file system of that kind (xfs, ext2,
# ext4, btrfs) on a loop device, 512M unless SIZE is given.
mount_image() {
  local fs=$1 at=$2 size=${3:-512M}
  truncate -s "$size" "$at.img"
  local loop
  loop=$(losetup --find --show "$at.img")
  loops+=("$loop")
  case $fs in
    xfs) mkfs.xfs -q -f "$loop" ;;
    btrfs) mkfs.btrfs -q -f "$loop" >/dev/null ;;
    *) "mkfs.$fs" -q -F "$loop" ;;
  esac
  mkdir -p "$at"
  mount "$loop" "$at"
  mounts+=("$at")
  image_loop=$loop
}

# 1. An overlay: the file of the upper layer is one file under two
# devices; a file of the lower layer must not be copied up by a refusal.
# Each case has an overlay of its own: a layer changed under a mounted
# overlay is not seen through it.
overlay_case() {  # NAME INPUT OUTPUT
  local row="overlay, $1"
  ! mountpoint -q "$ov/M" || umount "$ov/M"
  rm -rf "$ov"
  mkdir -p "$ov/L" "$ov/U" "$ov/W" "$ov/M"
  cp "$work/input" "$ov/U/in.txt"
  cp "$work/input" "$ov/L/low.txt"
  ln -s "$ov/U/in.txt" "$ov/link"
  mount -t overlay overlay -o "lowerdir=$ov/L,upperdir=$ov/U,workdir=$ov/W" "$ov/M"
  mounts+=("$ov/M")
  run "$ov" root "$2" "$3"
  exits 1
  says "linesort: $3: is the input file; give another output name"
  holds "$ov/U/in.txt" input
  holds "$ov/M/low.txt" input
  no_new_names
  verdict "$row"
}
row_overlay() {
  grep -qw overlay /proc/filesystems || modprobe overlay 2>/dev/null || { row_skip "overlay: no overlayfs in this kernel"; return; }
  ov=$work/ov
  watch=("$ov" "$ov/U" "$ov/M")
  overlay_case "the upper file under its layer's name" M/in.txt U/in.txt
  overlay_case "a symbolic link to the upper file" M/in.txt link
  overlay_case "a lower file under one name" M/low.txt M/low.txt
}

# 1b. A btrfs snapshot: its files have the numbers of the live ones they
# were taken from, on a device of their own, and are other files all the
# same.  Sorting a snapshot's file back onto the live one is a repair.
row_btrfs_snapshot() {
  local row="btrfs, a snapshot's file sorted onto the live file it was taken from"
  command -v mkfs.btrfs >/dev/null && command -v btrfs >/dev/null || { row_skip "$row: btrfs-progs is missing"; return; }
  grep -qw btrfs /proc/filesystems || modprobe btrfs 2>/dev/null || { row_skip "$row: no btrfs in this kernel"; return; }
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
    [ -z "$problems" ] && differs "$row" "refused as the input file"
  else
    exits 0
    holds "$at/live/list.txt" sorted
  fi
  verdict "$row"
}

# 2. One block device through /dev and through a node of one's own.
row_block_device() {
  local row="a loop device and a second node of it"
  [ -z "$wine" ] || { row_skip "$row: wine has no block devices by name"; return; }
  local store=$work/ext4/dev
  mkdir -p "$store"
  printf 'ccc\nb\naa\n' > "$work/device"
  truncate -s 4096 "$work/device"
  cp "$work/device" "$work/device.img"
  local loop
  loop=$(losetup --find --show "$work/device.img")
  loops+=("$loop")
  mknod "$store/node2" b "$((0x$(stat -c %t "$loop")))" "$((0x$(stat -c %T "$loop")))"
  watch=("$store")
  run "$store" root "$loop" node2
  exits 1
  says "linesort: node2: is the input file; give another output name"
  holds "$loop" device
  no_new_names
  verdict "$row"

  # A block device is read at offsets, as a file, never copied first:
  # no temporary folder is needed.
  row="a loop device as input, read as a file"
  (cd "$store" && "$tool" "$work/device" "$work/device.sorted") || true
  names=("$(list "$store")")
  problems=
  status=0
  (cd "$store" && TMPDIR=/nonexistent "$tool" "$loop" out.txt >/dev/null 2>"$work/err") || status=$?
  err=$(cat "$work/err")
  exits 0
  holds "$store/out.txt" device.sorted
  names[0]=$(printf '%s\nout.txt\n' "${names[0]}" | LC_ALL=C sort)
  no_new_names
  verdict "$row"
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
row_drop_box() {
  if [ -n "$wine" ]; then
    wine_prefix nobody || { row_skip "drop box: wine cannot make a prefix as user 65534"; return; }
  fi
  local row="drop box, an existing output" box=$work/ext4/box1
  drop_box "$box"
  run "$work/ext4" nobody "$work/in.txt" box1/out.txt
  exits 0
  holds "$box/out.txt" sorted
  holds "$work/in.txt" input
  no_new_names
  verdict "$row"

  # A new name can be made in an append-only folder, whole, or be
  # refused; nothing else may be left, and the other file is untouched.
  row="drop box, a new output" box=$work/ext4/box2
  drop_box "$box"
  run "$work/ext4" nobody "$work/in.txt" box2/new.txt
  holds "$work/in.txt" input
  holds "$box/out.txt" old
  if [ "$status" -eq 0 ]; then
    holds "$box/new.txt" sorted
    names[0]=$(printf '%s\nnew.txt\n' "${names[0]}" | LC_ALL=C sort)
    echo "note: $row: made, whole"
  else
    exits 1
    case $err in
      "linesort: box2/new.txt: "?*) echo "note: $row: refused: $err" ;;
      *) problem "expected on stderr \"linesort: box2/new.txt: REASON\", got \"$err\"" ;;
    esac
  fi
  no_new_names
  verdict "$row"
}

# 3b. An append-only folder that root lists: a new output is made whole
# under its name, an existing one is written in place, and no other name
# is left.  The Windows build cannot tell such a folder before it has
# made its replacement there, which wine then cannot delete.
row_append_only() {
  local row="append-only folder, a new output" dir=$work/ext4/append
  mkdir "$dir"
  cp "$work/old" "$dir/out.txt"
  chattr +a "$dir"
  watch=("$dir")
  run "$work/ext4" root "$work/in.txt" append/new.txt
  exits 0
  holds "$dir/new.txt" sorted
  holds "$dir/out.txt" old
  names[0]=$(printf '%s\nnew.txt\n' "${names[0]}" | LC_ALL=C sort)
  no_new_names
  verdict "$row"

  row="append-only folder, an existing output"
  run "$work/ext4" root "$work/in.txt" append/out.txt
  if [ -n "$wine" ] && [ "$status" -ne 0 ]; then
    # The refusal names its reason, not another program.
    says "linesort: append/out.txt: Permission denied"
    holds "$dir/out.txt" old
    [ -z "$problems" ] && differs "$row" "refused ($err), and a replacement is left: $(list "$dir" | paste -sd ' ')"
  else
    exits 0
    holds "$dir/out.txt" sorted
    no_new_names
  fi
  verdict "$row"
  chattr -a "$dir"
}

# 3c. An output written in place (it has a second name) that a 3 MB
# input would overwrite, on a nearly full disk: refused with "No space
# left on device" before its first byte changes, its old bytes kept.
# ext2 sets no room aside (no fallocate): the room is had by writing it.
# An old output of 4 MB of holes (a sparse file) needs room too, though
# the new text is shorter.
in_place_on_full_disk() {  # FS OLD: OLD is "old" (the old text) or "holes"
  local fs=$1 old=$2
  local row="$fs, full: an output written in place keeps its old bytes ($old)"
  local at=$work/full-$fs-$old
  mount_image "$fs" "$at" 8M
  if [ "$old" = holes ]; then truncate -s 4M "$at/out.txt"; else cp "$work/old" "$at/out.txt"; fi
  cp "$at/out.txt" "$work/before-$fs-$old"
  ln "$at/out.txt" "$at/other.txt"
  [ -e "$work/big" ] || { head -c 3000000 /dev/zero | tr '\0' 'z'; printf '\nshort\n'; } > "$work/big"
  chmod 644 "$work/big"
  dd if=/dev/zero of="$at/filler" bs=64k 2>/dev/null || true
  truncate -s -256K "$at/filler"
  sync
  watch=("$at")
  run "$at" root "$work/big" out.txt
  exits 1
  says "linesort: out.txt: No space left on device"
  holds "$at/out.txt" "before-$fs-$old"
  holds "$at/other.txt" "before-$fs-$old"
  no_new_names
  verdict "$row"
}

# 4. ext4 inode flags, one at a time.
row_inode_flags() {
  local dir=$work/ext4/flags flag
  mkdir -p "$dir"
  watch=("$dir")
  for flag in s u t x d A S c; do
    local row="ext4 inode flag $flag" out=$dir/out-$flag.txt
    cp "$work/old" "$out"
    local why
    why=$(chattr "+$flag" "$out" 2>&1) || { row_skip "$row: chattr refuses it: $why"; rm -f "$out"; continue; }
    local before after
    before=$(lsattr "$out")
    run "$dir" root "$work/in.txt" "out-$flag.txt"
    exits 0
    holds "$out" sorted
    holds "$work/in.txt" input
    no_new_names
    after=$(lsattr "$out")
    [ "$after" = "$before" ] || differs "$row" "expected lsattr ${before%% *}, got ${after%% *}"
    verdict "$row"
  done
}

# 5. XFS: a project and an extent size hint, which only an empty file
# takes.
xfs_fields() { xfs_io -c stat "$1" | grep -E 'fsxattr\.(projid|extsize)' | paste -sd ' '; }
row_xfs() {
  local row="XFS project 42 and extsize 1m"
  command -v mkfs.xfs >/dev/null && command -v xfs_io >/dev/null || { row_skip "$row: mkfs.xfs or xfs_io is missing"; return; }
  local at=$work/xfs
  mount_image xfs "$at"
  local out=$at/out.txt
  : > "$out"
  if ! xfs_io -c 'chproj 42' "$out" 2>/dev/null; then
    umount "$at"
    mount -o prjquota "$image_loop" "$at"
    xfs_io -c 'chproj 42' "$out" || { row_skip "$row: chproj is refused, with prjquota too"; return; }
  fi
  xfs_io -c 'extsize 1m' "$out"
  cat "$work/old" >> "$out"
  local before after
  before=$(xfs_fields "$out")
  watch=("$at")
  run "$at" root "$work/in.txt" out.txt
  exits 0
  holds "$out" sorted
  holds "$work/in.txt" input
  no_new_names
  after=$(xfs_fields "$out")
  [ "$after" = "$before" ] || differs "$row" "expected $before, got $after"
  verdict "$row"
}

row_overlay
mount_image ext4 "$work/ext4"
row_btrfs_snapshot
row_block_device
row_drop_box
row_append_only
in_place_on_full_disk ext2 old
in_place_on_full_disk ext2 holes
in_place_on_full_disk ext4 holes
row_inode_flags
row_xfs

[ "$failures" -eq 0 ] || exit 1
echo "every row kept the input and its names, and refused or wrote the output as expected"
