#!/usr/bin/env bash
# linesort on the FUSE file systems that Windows disks are mounted with on
# Linux, each on an image of its own: exFAT (exfat-fuse), FAT (fusefat),
# NTFS (ntfs-3g, lowntfs-3g), fuse-overlayfs on a full disk, and bindfs
# over an append-only folder, which keeps every name made in it.  Each row
# checks the exit status, the message, the output's bytes, the input's
# bytes and that the folder holds no new name.
#   fuse_file_systems.sh [--row NAME] TOOL [WINE]   as root; exit 77 when it cannot run
#   fuse_file_systems.sh --list                     the rows' names
set -uo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

checks() {
  need_root
  [ -c /dev/fuse ] || skip "no /dev/fuse"
  need_commands fusermount3 losetup truncate perl
}

# Fixtures, and what they sort to.
fixtures() {
  printf 'pear\nfig\napple\n' > "$work/fruit.txt"
  sorted_of "$work/fruit.txt" > "$work/fruit.sorted"
  echo old > "$work/old.txt"
  # 1000 lines of up to 200 characters (about 100 KB), for a disk that
  # has room for far less.
  awk 'BEGIN { for (i = 1; i <= 1000; i++) { s = ""; for (j = 0; j < (i * 37) % 200; j++) s = s "y"; print s } }' > "$work/big.txt"
  # An old output of 27 KB, and an input of 45 KB to replace it.
  awk 'BEGIN { for (i = 1; i <= 2000; i++) print "old line " i }' > "$work/old-long.txt"
  awk 'BEGIN { for (i = 1000; i >= 1; i--) print i " and the text that makes the line long" }' > "$work/long.txt"
  sorted_of "$work/long.txt" > "$work/long.sorted"
}

# show FILE: a file's bytes when they are few, else their count.
show() {
  local size
  if ! size=$(stat -c %s "$1" 2>&1); then echo "${size#stat: }"
  elif [ "$size" -le 40 ]; then echo "'$(sed -z 's/\n/\\n/g' "$1" 2>&1)'"
  else echo "$size bytes"
  fi
}

# make_fs KIND SIZE [DRIVER OPTIONS...]: a fresh file system of that kind
# in an image, mounted at $mnt by its FUSE driver.  exfat-fuse, run as
# root, takes only a block device: a loop device.
make_fs() {
  local kind=$1 size=$2
  shift 2
  local image=$work/$kind.img
  mnt=$work/mnt
  rm -f "$image"
  truncate -s "$size" "$image"
  mkdir -p "$mnt"
  case $kind in
    exfat)
      mkfs.exfat "$image" >/dev/null || return 1
      local loop
      attach "$image" || return 1
      loop=$attached_loop
      mount.exfat-fuse "$@" "$loop" "$mnt" 2>/dev/null ;;
    fat | fat32)
      if [ "$kind" = fat32 ]; then mkfs.vfat -F 32 "$image" >/dev/null; else mkfs.vfat "$image" >/dev/null; fi || return 1
      # It tells the volume's layout on both of its outputs.
      fusefat -o rw+ "$@" "$image" "$mnt" >>"$work/fusefat.log" 2>&1 ;;
    ntfs-3g | lowntfs-3g)
      mkntfs -Q -F -q "$image" 2>/dev/null || return 1
      "$kind" "$@" "$image" "$mnt" ;;
  esac || return 1
  mounts+=("$mnt")
}

# run DIR INPUT OUTPUT: the tool run in DIR, with the folder's names noted
# before and after.
run() {
  local dir=$1
  shift
  names_before=$(ls -A "$dir" 2>&1)
  run_in "$dir" run_tool "$@"
  stderr=$err
  names_after=$(ls -A "$dir" 2>&1)
}

# expect STATUS STDERR OUTPUT EXPECTED INPUT INPUT_BYTES: what every row
# checks after run; STDERR is a pattern.
expect() {
  local want_status=$1 want_err=$2 output=$3 expected=$4 input=$5 input_bytes=$6
  check_status "$want_status"
  check_err_like "$want_err"
  cmp -s "$output" "$expected" || problem "${output##*/}: expected $(show "$expected"), got $(show "$output")"
  [ "$input" = "$output" ] || cmp -s "$input" "$input_bytes" ||
    problem "input: expected $(show "$input_bytes"), got $(show "$input")"
  names
}
names() {
  [ "$names_after" = "$names_before" ] ||
    problem "names: expected ${names_before//$'\n'/ }, got ${names_after//$'\n'/ }"
}

# The input's own file under another case, on file systems that ignore it.
refused() {
  make_fs "$1" 16M "${@:2}" || { problem "could not mount"; return; }
  cp "$work/fruit.txt" "$mnt/in.txt"
  run "$mnt" in.txt IN.TXT
  expect 1 "linesort: IN.TXT: is the input file; give another output name" \
    "$mnt/in.txt" "$work/fruit.txt" "$mnt/in.txt" "$work/fruit.txt"
}

# An existing output, replaced.
replaced() {
  make_fs "$1" 16M "${@:2}" || { problem "could not mount"; return; }
  cp "$work/fruit.txt" "$mnt/in.txt"
  cp "$work/old.txt" "$mnt/out.txt"
  run "$mnt" in.txt out.txt
  expect 0 "" "$mnt/out.txt" "$work/fruit.sorted" "$mnt/in.txt" "$work/fruit.txt"
}

# The smallest volume mkntfs makes (1 MiB and the sector it keeps),
# filled to 16 KiB of free space, and an input of 100 KB on it.
ntfs_full() {
  make_fs ntfs-3g 1028K || { problem "could not mount"; return; }
  cp "$work/big.txt" "$mnt/in.txt"
  cp "$work/old.txt" "$mnt/out.txt"
  dd if=/dev/zero of="$mnt/filler" bs=4k status=none 2>/dev/null
  truncate -s -16K "$mnt/filler"
  run "$mnt" in.txt out.txt
  expect 1 "*No space left on device*" "$mnt/out.txt" "$work/old.txt" "$mnt/in.txt" "$work/big.txt"
}

# An output with an alternate data stream, which must stay with it.
ntfs_stream() {
  make_fs ntfs-3g 16M -o streams_interface=windows || { problem "could not mount"; return; }
  cp "$work/fruit.txt" "$mnt/in.txt"
  cp "$work/old.txt" "$mnt/out.txt"
  echo note > "$mnt/out.txt:notes"
  run "$mnt" in.txt out.txt
  expect 0 "" "$mnt/out.txt" "$work/fruit.sorted" "$mnt/in.txt" "$work/fruit.txt"
  [ "$(cat "$mnt/out.txt:notes" 2>&1)" = note ] ||
    problem "out.txt:notes: expected 'note', got '$(cat "$mnt/out.txt:notes" 2>&1)'"
}

# fuse-overlayfs with its layers on a 1 MiB tmpfs, the old output in
# LAYER (lower or upper), the tmpfs filled to FREE KiB: the output, seen
# again through a new mount, must be the old bytes or the new, whole, and
# the old ones after a failure.
overlay_full() {
  local layer=$1 free=$2
  local disk=$work/disk
  mnt=$work/mnt
  mkdir -p "$disk" "$mnt"
  mount -t tmpfs -o size=1m tmpfs "$disk" || { problem "could not mount a tmpfs"; return; }
  mounts+=("$disk")
  mkdir "$disk/lower" "$disk/upper" "$disk/work"
  cp "$work/old-long.txt" "$disk/$layer/out.txt"
  local layers=lowerdir=$disk/lower,upperdir=$disk/upper,workdir=$disk/work
  fuse-overlayfs -o "$layers" "$mnt" 2>/dev/null || { problem "could not mount"; return; }
  mounts+=("$mnt")
  dd if=/dev/zero of="$disk/filler" bs=4k status=none 2>/dev/null
  [ "$free" -eq 0 ] || truncate -s "-${free}K" "$disk/filler"
  cp "$work/long.txt" "$work/in.txt"
  run "$mnt" "$work/in.txt" out.txt
  fusermount3 -u "$mnt"
  fuse-overlayfs -o "$layers" "$mnt" 2>/dev/null || { problem "could not mount again"; return; }
  names_after=$(ls -A "$mnt" 2>&1)
  case $status in
    0) cmp -s "$mnt/out.txt" "$work/long.sorted" ||
         problem "exit status 0, but out.txt: expected the new $(show "$work/long.sorted"), got $(show "$mnt/out.txt")" ;;
    1) cmp -s "$mnt/out.txt" "$work/old-long.txt" ||
         problem "exit status 1 ($stderr), but out.txt: expected the old $(show "$work/old-long.txt"), got $(show "$mnt/out.txt")" ;;
    *) problem "exit status: expected 0 or 1, got $status ($stderr)" ;;
  esac
  cmp -s "$work/in.txt" "$work/long.txt" || problem "input: expected $(show "$work/long.txt"), got $(show "$work/in.txt")"
  names
}

# large_input NAME MB: 1000 lines of up to MB * 2000 bytes, about MB
# MB in all, at $work/NAME, a copy at $work/NAME.before, and what they
# sort to at $work/NAME.sorted.
large_input() {
  [ -e "$work/$1" ] && return
  perl -e 'print "y" x ($_ * 7919 % ($ARGV[0] * 2000)), "\n" for 1 .. 1000' "$2" > "$work/$1"
  cp "$work/$1" "$work/$1.before"
  sorted_of "$work/$1" > "$work/$1.sorted"
}

# FAT32 through fusefat, which refuses a write past the end of a file
# that does not end on a cluster, and then keeps the file wrong: a large
# output (MB MB, which two threads would write), new, replacing out.txt,
# or written in place through a symbolic link from the work folder to
# out.txt.
fat_large() {
  local mb=$1 case=$2 named=out.txt written=out.txt
  large_input "in-$mb.txt" "$mb"
  make_fs fat32 200M || { problem "could not mount"; return; }
  cp "$work/old.txt" "$mnt/out.txt"
  case $case in
    new) named=new.txt written=new.txt ;;
    in-place) ln -sfn "$mnt/out.txt" "$work/link.txt"; named=$work/link.txt ;;
  esac
  run "$mnt" "$work/in-$mb.txt" "$named"
  [ "$case" != new ] || names_after=$(grep -vxF new.txt <<<"$names_after")
  expect 0 "" "$mnt/$written" "$work/in-$mb.txt.sorted" "$work/in-$mb.txt" "$work/in-$mb.txt.before"
}

# fusefat_off: $mnt taken off, and the driver of $work/fat32.img ended,
# which writes what it kept of the image as it ends.
fusefat_driver_gone() { ! pgrep -f "fusefat .*$work/fat32.img" >/dev/null; }
fusefat_off() {
  fusermount3 -u "$mnt" || { problem "could not unmount $mnt"; return 1; }
  wait_until 60 fusefat_driver_gone || { problem "fusefat still ran 60 s after its unmount"; return 1; }
}

# FAT32 through fusefat, full, and t.txt there of a whole number of its
# clusters, reached through a symbolic link from the work folder, sorted
# from an input one byte longer: the growth needs a cluster the disk has
# not, and fails with one line and the old bytes kept, seen through a
# new mount, and the file system is whole (fsck.vfat).  Once it has read
# a file, fusefat takes a write past its end on a full disk and drops it
# (exit 0, then a file one byte short and a cluster chain shorter than
# its size); the tool grows the file before reading it.
fat_full_growth() {
  make_fs fat32 64M || { problem "could not mount"; return; }
  perl -e 'print "l$_ ", "x" x (1184 - 3 - length $_), "\n" for 1 .. 999; print "z" x 927, "\n"' > "$work/t.before"
  [ "$(stat -c %s "$work/t.before")" -eq 1183744 ] || { problem "t.before is not 1183744 bytes"; return; }
  { head -c -1 "$work/t.before"; printf 'z\n'; } > "$work/grown.txt"
  cp "$work/grown.txt" "$work/grown.before"
  cp "$work/t.before" "$mnt/t.txt"
  ln -sfn "$mnt/t.txt" "$work/link.txt"
  dd if=/dev/zero of="$mnt/filler" bs=64k status=none 2>/dev/null
  dd if=/dev/zero of="$mnt/filler2" bs=512 status=none 2>/dev/null
  run "$mnt" "$work/grown.txt" "$work/link.txt"
  fat_kept_after "$mnt" 1 "linesort: $work/link.txt: ?*" "$mnt/t.txt" "$work/t.before" "$work/grown.txt" \
    "$work/grown.before"
}

# fat_kept_after FOLDER STATUS STDERR OUTPUT EXPECTED INPUT INPUT_BYTES:
# after a run on fusefat, what it kept, through a new mount: expect's
# checks, the names of FOLDER among them, and a file system that
# fsck.vfat finds whole.
fat_kept_after() {
  local folder=$1
  shift
  fusefat_off || return
  fusefat -o rw+ "$work/fat32.img" "$mnt" >>"$work/fusefat.log" 2>&1 || { problem "could not mount again"; return; }
  names_after=$(ls -A "$folder" 2>&1)
  expect "$@"
  fusefat_off || return
  local told
  told=$(fsck.vfat -n "$work/fat32.img" 2>&1) || problem "fsck.vfat -n: $(tail -n 3 <<<"$told" | paste -sd ' ')"
}

# sized_text FILE BYTES: 1000 lines of many lengths, BYTES in all, the
# last one long.
sized_text() {
  perl -e 'my $n = $ARGV[0]; my $t = "";
    for my $k (0 .. 998) { my $l = 5 + $k * 7919 % 997; $t .= "l" . "x" x ($l - 2) . "\n" }
    $t .= "z" x ($n - length($t) - 1) . "\n"; print $t' "$2" > "$1"
}

# FAT32 through fusefat with 512-byte clusters and a few MB free, and
# d/out.txt there reached through a symbolic link from the work folder,
# OLD bytes long, sorted from an input of NEW bytes: grown by a byte
# from a whole number of clusters (fusefat rounds a file's size up to
# its cluster, and cuts its chain, at one byte written at its end), or
# shrunk (fusefat gives a cut file its old size back at the next write
# through the same handle).  The sorted bytes, through a new mount, and
# a file system that fsck.vfat finds whole.
fat_resized() {
  local old=$1 new=$2
  make_fs fat32 36M || { problem "could not mount"; return; }
  mkdir "$mnt/d"
  sized_text "$work/resized-in.txt" "$new"
  cp "$work/resized-in.txt" "$work/resized-in.before"
  sorted_of "$work/resized-in.txt" > "$work/resized.sorted"
  sized_text "$mnt/d/out.txt" "$old"
  ln -sfn "$mnt/d/out.txt" "$work/resized-link.txt"
  head -c 3000000 /dev/zero > "$mnt/fill"
  run "$mnt/d" "$work/resized-in.txt" "$work/resized-link.txt"
  fat_kept_after "$mnt/d" 0 "" "$mnt/d/out.txt" "$work/resized.sorted" "$work/resized-in.txt" \
    "$work/resized-in.before"
}

# fuse-overlayfs over a full ext4, and out.txt there, with a second name,
# BYTES long and with a hole of 512 KiB at 256 KiB, sorted from an input
# as long: fuse-overlayfs tells no holes, and takes the zeros written
# into them without an error it could keep.  The room of the holes is
# held against the free space: refused with "No space left on device"
# before the first byte changes, the old bytes there through a new
# mount.
overlay_full_hole() {
  local bytes=$1 disk=$work/ext4
  mnt=$work/mnt
  mkdir -p "$work/lower" "$mnt"
  mount_image ext4 "$disk" 64M || { problem "could not mount ext4"; return; }
  mkdir -p "$disk/upper" "$disk/work"
  local layers=lowerdir=$work/lower,upperdir=$disk/upper,workdir=$disk/work
  fuse-overlayfs -o "$layers" "$mnt" 2>/dev/null || { problem "could not mount"; return; }
  mounts+=("$mnt")
  sized_text "$work/hole-in.txt" "$bytes"
  cp "$work/hole-in.txt" "$work/hole-in.before"
  perl -e 'open my $f, "+>", $ARGV[0] or die; my $n = $ARGV[1];
    my $t = join "", map { sprintf "OLD-%014d\n", $_ } 0 .. $n / 19 + 1;
    syswrite $f, substr($t, 0, 262144), 262144, 0;
    sysseek $f, 786432, 0; syswrite $f, substr($t, 786432, $n - 786432)' "$mnt/out.txt" "$bytes"
  ln "$mnt/out.txt" "$mnt/other.txt"
  cp "$mnt/out.txt" "$work/hole-old"
  fusermount3 -u "$mnt"
  # A stream of writes through the overlay never meets the full disk:
  # the disk beneath it is filled.
  fill_disk "$disk/filler"
  sync -f "$disk"
  fuse-overlayfs -o "$layers" "$mnt" 2>/dev/null || { problem "could not mount again"; return; }
  run "$mnt" "$work/hole-in.txt" out.txt
  fusermount3 -u "$mnt"
  fuse-overlayfs -o "$layers" "$mnt" 2>/dev/null || { problem "could not mount a third time"; return; }
  names_after=$(ls -A "$mnt" 2>&1)
  expect 1 "linesort: out.txt: No space left on device" "$mnt/out.txt" "$work/hole-old" \
    "$work/hole-in.txt" "$work/hole-in.before"
  cmp -s "$mnt/other.txt" "$work/hole-old" || problem "other.txt: expected the old bytes, got $(show "$mnt/other.txt")"
}

# fuse-overlayfs with an ext2 image as its upper layer (ext2 sets no room
# aside), filled until it tells no block free for a user: only the blocks
# kept for root are left, which the overlay's driver, run as root, takes.
# A file written in place through d/link.txt, a symbolic link to the
# 31-byte d/target.txt, which a 300 KiB input would grow: refused with
# "No space left on device" before its first byte changes, its old bytes
# there through a new mount.
overlay_full_ext2() {
  local disk=$work/ext2
  mnt=$work/mnt
  mkdir -p "$work/lower" "$mnt"
  mount_image ext2 "$disk" 16M || { problem "could not mount ext2"; return; }
  mkdir -p "$disk/upper/d" "$disk/work"
  printf 'the old text, thirty-one bytes\n' > "$disk/upper/d/target.txt"
  cp "$disk/upper/d/target.txt" "$work/target.before"
  ln -s target.txt "$disk/upper/d/link.txt"
  local layers=lowerdir=$work/lower,upperdir=$disk/upper,workdir=$disk/work
  fuse-overlayfs -o "$layers" "$mnt" 2>/dev/null || { problem "could not mount"; return; }
  mounts+=("$mnt")
  dd if=/dev/zero of="$disk/filler" bs=4k status=none 2>/dev/null
  truncate -s -400K "$disk/filler"
  sync -f "$disk"
  [ "$(stat -f -c %a "$mnt")" -eq 0 ] || { problem "the overlay tells $(stat -f -c %a "$mnt") blocks free, not 0"; return; }
  perl -e 'print "line $_ ", "x" x ($_ % 600), "\n" for 1 .. 1000' > "$work/in-300k.txt"
  cp "$work/in-300k.txt" "$work/in-300k.before"
  run "$mnt/d" "$work/in-300k.txt" link.txt
  fusermount3 -u "$mnt"
  fuse-overlayfs -o "$layers" "$mnt" 2>/dev/null || { problem "could not mount again"; return; }
  names_after=$(ls -A "$mnt/d" 2>&1)
  expect 1 "linesort: link.txt: No space left on device" "$mnt/d/target.txt" "$work/target.before" \
    "$work/in-300k.txt" "$work/in-300k.before"
}

# bindfs over an append-only folder of ext4, whose flag FUSE does not
# show: a name made there stays.  CASE is pipe (the folder as TMPDIR for
# a piped input), existing (an output there, replaced) or new (a new
# output there).  Each run fails and names what it left, and what it
# left holds none of the piped bytes, nor replaces the old output.
bindfs_append_only() {
  local case=$1 disk=$work/ext4 dir=$work/ext4/a
  mnt=$work/mnt
  mkdir -p "$disk" "$mnt"
  rm -f "$work/ext4.img"
  truncate -s 16M "$work/ext4.img"
  mkfs.ext4 -q -F "$work/ext4.img" || { problem "could not make ext4"; return; }
  mount -o loop "$work/ext4.img" "$disk" || { problem "could not mount ext4"; return; }
  mounts+=("$disk")
  mkdir "$dir"
  cp "$work/old.txt" "$dir/out.txt"
  chattr +a "$dir" || { problem "chattr +a refused"; return; }
  bindfs "$dir" "$mnt" || { problem "could not mount bindfs"; chattr -a "$dir"; return; }
  mounts+=("$mnt")
  names_before=$(ls -A "$mnt")
  status=0
  case $case in
    pipe)
      cat "$work/fruit.txt" | (cd "$work" && TMPDIR=$mnt run_tool /dev/stdin piped.txt) >/dev/null 2>"$work/stderr" ||
        status=$?
      want="linesort: /dev/stdin: copying to $mnt: left .linesort-??????, which the folder does not let be removed"
      [ ! -e "$work/piped.txt" ] || problem "piped.txt was made" ;;
    existing)
      (cd "$mnt" && run_tool "$work/fruit.txt" out.txt) </dev/null >/dev/null 2>"$work/stderr" || status=$?
      want="linesort: out.txt: Operation not permitted; left .linesort-??????, which the folder does not let be removed" ;;
    new)
      (cd "$mnt" && run_tool "$work/fruit.txt" new.txt) </dev/null >/dev/null 2>"$work/stderr" || status=$?
      want="linesort: new.txt: left .linesort-??????, which the folder does not let be removed" ;;
  esac
  stderr=$(tr -d '\r' < "$work/stderr")
  [ "$status" -eq 1 ] || problem "exit status: expected 1, got $status ($stderr)"
  # shellcheck disable=SC2053
  [[ $stderr == $want ]] || problem "stderr: expected '$want', got '$stderr'"
  cmp -s "$mnt/out.txt" "$work/old.txt" || problem "out.txt: expected $(show "$work/old.txt"), got $(show "$mnt/out.txt")"
  local left=${stderr#*left }
  left=${left%%,*}
  [ -e "$mnt/$left" ] || problem "the name told, $left, is not there"
  [ "$case" != pipe ] || [ ! -s "$mnt/$left" ] || problem "$left holds the piped bytes: $(show "$mnt/$left")"
  names_after=$(ls -A "$mnt" | grep -vxF "$left")
  [ "$case" != new ] || names_after=$(grep -vxF new.txt <<<"$names_after")
  names
  fusermount3 -u "$mnt"
  chattr -a "$dir"
}

# fuse_row NEEDS LIMIT CASE ARGS...: CASE ARGS, skipped where a command
# in NEEDS is missing.  Under wine, LIMIT (when not empty) names what
# README says the Windows build cannot give there: what the row finds
# wrong is shown, not failed.
fuse_row() {
  local needs=$1 limit=$2 need
  shift 2
  for need in $needs; do
    command -v "$need" >/dev/null || { row_skip "$need is missing"; return; }
  done
  "$@"
  if [ ${#problems[@]} -gt 0 ] && [ -n "$wine" ] && [ -n "$limit" ]; then
    echo "note (Windows build: $limit): $row: $(printf '%s; ' "${problems[@]}" | sed 's/; $//')"
    problems=()
  fi
}

add_row exfat-fuse-in.txt-as-IN.TXT-is-refused fuse_row "mkfs.exfat mount.exfat-fuse" "" refused exfat
add_row fusefat-in.txt-as-IN.TXT-is-refused fuse_row "mkfs.vfat fusefat" "" refused fat
add_row lowntfs-3g-ignore_case-in.txt-as-IN.TXT-is-refused fuse_row "mkntfs lowntfs-3g" "" refused lowntfs-3g -o ignore_case
add_row fusefat-an-existing-output-is-replaced fuse_row "mkfs.vfat fusefat" "" replaced fat
add_row ntfs-3g-full-the-old-output-stays fuse_row "mkntfs ntfs-3g" "" ntfs_full
add_row ntfs-3g-streams-an-alternate-data-stream-stays fuse_row "mkntfs ntfs-3g" "wine lists no streams" ntfs_stream
# The Windows build asks for a replacement's room before its first byte;
# wine 8.0 sets none aside (SetFileInformationByHandle fails with
# ERROR_CALL_NOT_IMPLEMENTED for FileAllocationInfo), and the overlay then
# takes writes it cannot keep, its flush telling nothing of them.
no_room_under_wine="wine 8.0 sets no room aside: FileAllocationInfo is not implemented, and the overlay takes writes it cannot keep"
for layer in lower upper; do
  for free in 0 16 40; do
    add_row "fuse-overlayfs-old-output-in-$layer-$free-KiB-free-old-or-new-whole" \
      fuse_row fuse-overlayfs "$no_room_under_wine" overlay_full "$layer" "$free"
  done
done

for mb in 9 48; do
  for case in new replaced in-place; do
    add_row "fusefat-fat32-$mb-MB-output-$case" fuse_row "mkfs.vfat fusefat" "" fat_large "$mb" "$case"
  done
done
add_row fusefat-full-growing-in-place-is-refused-and-the-disk-stays-whole fuse_row "mkfs.vfat fusefat fsck.vfat" "" \
  fat_full_growth
add_row fusefat-in-place-grown-by-a-byte-from-a-whole-number-of-clusters-1.2-MB fuse_row "mkfs.vfat fusefat fsck.vfat" "" \
  fat_resized 1200128 1200129
add_row fusefat-in-place-grown-by-a-byte-from-a-whole-number-of-clusters-10.5-MB fuse_row "mkfs.vfat fusefat fsck.vfat" "" \
  fat_resized 10502144 10502145
add_row fusefat-in-place-shrunk fuse_row "mkfs.vfat fusefat fsck.vfat" "" fat_resized 1500161 1200129
add_row fuse-overlayfs-over-full-ext4-in-place-over-holes-is-refused fuse_row "fuse-overlayfs mkfs.ext4" "" \
  overlay_full_hole 10502145
add_row fuse-overlayfs-over-full-ext2-in-place-through-a-link-is-refused fuse_row "fuse-overlayfs mkfs.ext2" "" \
  overlay_full_ext2

for case in pipe existing new; do
  add_row "bindfs-over-an-append-only-ext4-folder-$case-a-kept-name-is-told" fuse_row "bindfs mkfs.ext4 chattr" \
    "wine removes its names on close, and says nothing where the folder refuses" bindfs_append_only "$case"
done
run_rows "$@"
