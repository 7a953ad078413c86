#!/usr/bin/env bash
# Every system call linesort makes, made to fail in turn: the tool run
# under strace's fault injection (strace -f -e inject=CALL:error=ERRNO:
# when=N), at each occurrence of each call of an uninjected run, with
# each errno the system can give there, and each run's outcome checked.
# strace counts a call per thread ("per syscall and per tracee"), and a
# new thread from 1: when=N fails the Nth call of each thread that makes
# that many.  Each errno is injected once (when=N) and from then on
# (when=N+); EINTR once and three times in a row (when=N..N+2), as a
# signal may come again but not for ever; and a fault that alone made
# the run fail, again with every close (EIO) and unlinkat (EACCES) after
# it failing too, on the way out.
# A row is one case (a new output, one replaced, one written in place,
# a pipe, ...); it passes when every one of its runs holds:
#   - it gives what the uninjected run gave (exit status, standard output
#     and error, the bytes and names in the case's folder, the input), or
#   - it exits 1 with one line "linesort: NAME: reason" on standard error,
#     the input as it was, no name added or taken away (but one the line
#     says it left, whose removal was refused), and the output as it was
#     before the run; written in place, the new text whole where the line
#     says "written in place", or, where the line says it was not cut to
#     its size, that text and after it the old text's end; or partly new
#     where the failed call wrote the output's bytes (what linesort(1)
#     allows of an I/O error in the middle of the writing).
# An interrupted call (EINTR) and the refusal of something optional
# (statx, a cheap copy, room set aside, a lock of the newer kind, ...)
# must give what the uninjected run gave.
#   fault_injection.sh [--row NAME] TOOL   exit 77 where it cannot run
#   fault_injection.sh --list              the rows' names
# With FAULT_INJECTION_KEEP=DIR, each run of a row is kept in DIR/ROW.tsv:
# its call, kind, occurrence, errno, mode, class and injection, then its
# verdict, what was wrong, its outcome and whether the fault was reached.
set -uo pipefail
# shellcheck source=tests/lib.sh
. "$(dirname "$0")/lib.sh"

# What a run may take before it counts as hanging, in seconds: a run
# takes well under one, on a busy machine a few.
limit=30
# A call made more often than this by one thread is failed at a sample
# of its occurrences: each thread's first three, two in the middle of
# the busiest thread, its last two, and each thread's last.
sample_above=16

checks() {
  [ -z "$wine" ] || skip "injection takes the Linux build"
  need_commands strace timeout perl
  [ -r /proc/self/status ] || skip "no /proc"
  # Asked up to ten times: with other suites beside it, strace's own
  # probe of the kernel has been seen ended by a signal from elsewhere
  # ("Unexpected wait status 0x1"), three times in a row.
  local why try
  for try in $(seq 10); do
    why=$(strace -f -qq -o /dev/null -e inject=chdir:error=ENOENT true 2>&1) && return 0
  done
  skip "strace cannot trace here (is ptrace allowed?): $(head -n 1 <<<"$why")"
}

# The errnos each call is failed with, from its man page.  A starred
# errno is the refusal of something the tool can do without: such a run
# must give the uninjected result, as EINTR must.  openat is told apart
# by what it opens (read, write, create, tmpfile: O_TMPFILE), fcntl by
# its command (ofd-lock, lock, pipe-size), write by its file descriptor
# (stream: standard output or error, where only EINTR is injected: a
# message that cannot be written cannot be seen).
errno_table='
openat:read        EINTR EACCES EIO ENOENT EMFILE ENOMEM
openat:write       EINTR EACCES EIO ENOENT EMFILE ENOMEM EROFS
openat:create      EINTR EACCES EIO EMFILE ENOMEM EROFS ENOSPC EEXIST
openat:tmpfile     EINTR EACCES EIO EMFILE ENOMEM EROFS ENOSPC EOPNOTSUPP* EISDIR*
statx              EPERM* ENOSYS* ENOMEM EACCES
newfstatat         ENOMEM EIO
fstatfs            EINTR EIO ENOMEM ENOSYS
read               EINTR EIO
pread64            EINTR EIO
write:stream       EINTR
write:file         EINTR EIO ENOSPC EFBIG
pwrite64           EINTR EIO ENOSPC EFBIG
copy_file_range    EXDEV* EINVAL* EOPNOTSUPP* ENOSYS* EIO ENOSPC
close              EINTR EIO ENOSPC
fcntl:ofd-lock     EINTR EINVAL* EAGAIN ENOLCK
fcntl:lock         EINTR EAGAIN ENOLCK
fcntl:pipe-size    EPERM* EBUSY*
fallocate          EINTR EOPNOTSUPP* ENOSPC EIO EFBIG
ftruncate          EINTR EIO EPERM EFBIG
fdatasync          EINTR EIO ENOSPC
fsync              EINTR EIO ENOSPC
sync_file_range    ENOSYS* EIO ENOSPC ENOMEM
fchmod             EPERM EIO
fchown             EPERM EIO
ioctl              ENOTTY* EIO
flistxattr         EOPNOTSUPP* ERANGE EIO
fgetxattr          ENODATA* EOPNOTSUPP* ERANGE EIO
fsetxattr          EOPNOTSUPP EPERM ENOSPC EIO
faccessat2         ENOSYS* ENOENT EACCES ENOMEM
linkat             EIO EACCES EPERM ENOSPC EEXIST ENOENT
renameat           EIO EACCES EPERM ENOSPC EBUSY
renameat2          EIO EACCES EPERM ENOSPC EBUSY
unlinkat           EIO EACCES EPERM EBUSY
sched_getaffinity  EINVAL*
clone3             ENOSYS* EAGAIN ENOMEM
mmap               ENOMEM
mprotect           ENOMEM
'

# The calls left out, and why.  readlink, getrandom and mprotect are
# left out only where the C library makes them before the tool's first
# call.
left_out='
execve             the start of the tool, which strace makes
brk                the heap of the C library: malloc maps memory where it is refused
arch_prctl         the C library setting up the process, before any of the tool runs
set_tid_address    the C library setting up the process, which cannot fail
set_robust_list    the C library setting up each thread, its result ignored
rseq               the C library setting up each thread, its failure tolerated
rt_sigaction       fails only for a wrong argument (EINVAL, EFAULT)
rt_sigprocmask     fails only for a wrong argument (EINVAL, EFAULT)
rt_sigreturn       never fails
getpid             cannot fail
gettid             cannot fail
prlimit64          reads the limits of the process, which cannot fail
futex              the locks of the C library and its joins of threads
sched_yield        the C library spinning in its locks, which cannot fail
munmap             a failure aborts inside the C library
madvise            the C library giving back the stack of an ended thread, its result ignored
exit               never returns
exit_group         never returns
'

# --- The cases -----------------------------------------------------------

fixtures() {
  printf 'pear\nfig\napple\nkiwi\n' > "$work/fruit.txt"
  # 37 bytes: longer than the new text, so that a file cut to the new
  # size shows.
  printf 'old output, longer than the new text\n' > "$work/old-long.txt"
  echo "old output" > "$work/old.txt"
}

# lay_out CASE DIR: the case's files in DIR, a folder of their own,
# with tmp/ for TMPDIR.  Sets what the row runs: args (the tool's
# arguments from DIR), pipe_from (a file whose bytes come through a
# pipe on standard input, or empty), in_place (1 where the output is
# written in place), locked (1 where another program holds a lock on
# the output), outside (an input kept out of DIR, or empty).
lay_out() {
  local case=$1 dir=$2
  mkdir -p "$dir/tmp"
  args=(in.txt out.txt)
  pipe_from='' in_place=0 locked=0 outside=''
  case $case in
    new-output) cp "$work/fruit.txt" "$dir/in.txt" ;;
    replaced-output) cp "$work/fruit.txt" "$dir/in.txt"; cp "$work/old.txt" "$dir/out.txt" ;;
    in-place-through-a-symbolic-link | in-place-under-another-programs-lock)
      cp "$work/fruit.txt" "$dir/in.txt"
      cp "$work/old-long.txt" "$dir/target.txt"
      ln -s target.txt "$dir/out.txt"
      in_place=1
      [ "$case" = in-place-through-a-symbolic-link ] || locked=1 ;;
    in-place-through-a-second-name)
      cp "$work/fruit.txt" "$dir/in.txt"
      cp "$work/old-long.txt" "$dir/out.txt"
      ln "$dir/out.txt" "$dir/other.txt"
      in_place=1 ;;
    piped-input)
      cp "$work/old.txt" "$dir/out.txt"
      pipe_from=$work/fruit.txt
      args=(/dev/stdin out.txt) ;;
    more-than-1000-lines)
      perl -e 'print "line $_\n" for reverse 1 .. 1001' > "$dir/in.txt"
      cp "$work/old.txt" "$dir/out.txt" ;;
    40-MiB-on-the-threads)
      # 1000 lines, 40 MiB: scanned on several threads, written on two.
      outside=$rowdir/input/in.txt
      mkdir -p "${outside%/*}"
      perl -e 'print "y" x (($_ * 7919) % 84000), "\n" for 1 .. 1000' > "$outside"
      cp "$work/old.txt" "$dir/out.txt"
      args=("$outside" out.txt) ;;
    empty-input) : > "$dir/in.txt"; cp "$work/old.txt" "$dir/out.txt" ;;
    last-line-without-a-newline-moves)
      printf 'a longer line\nshort\nmid line' > "$dir/in.txt"
      cp "$work/old.txt" "$dir/out.txt" ;;
  esac
}

# --- One run ---------------------------------------------------------------

# ended PID: the process has gone, or is a zombie not yet waited for.
ended() {
  local _pid _name state
  [ -r "/proc/$1/stat" ] || return 0
  read -r _pid _name state _ 2>/dev/null <"/proc/$1/stat" || return 0
  [ "$state" = Z ]
}
# child_of PID: the first child of PID, in $child.
child_of() {
  child=
  [ -r "/proc/$1/task/$1/children" ] && read -r child _ 2>/dev/null <"/proc/$1/task/$1/children"
  [ -n "$child" ]
}
# waiting_for_the_lock TIMEOUT_PID: the tool sleeps inside fcntl (system
# call $fcntl_number): it waits in the kernel, not stopped by strace at a call's
# entry, where an injected fault would return at once.
waiting_for_the_lock() {
  local tool state syscall _
  child_of "$1" && child_of "$child" || return 1
  tool=$child
  read -r _ _ state _ 2>/dev/null <"/proc/$tool/stat" || return 1
  read -r syscall _ 2>/dev/null <"/proc/$tool/syscall" || return 1
  [ "$state" = S ] && [ "$syscall" = "$fcntl_number" ]
}
# lock_state DIR TIMEOUT_PID: the run has ended, or waits for the lock;
# which, in DIR/lockwait, and whether it said so on standard error.
lock_state() {
  if ended "$2"; then echo ended >"$1/lockwait"; return 0; fi
  waiting_for_the_lock "$2" || return 1
  local line said=unsaid
  while IFS= read -r line; do
    [[ $line != *": waiting for another program's lock" ]] || said=said
  done <"$1/stderr"
  echo "waiting $said" >"$1/lockwait"
}

# The other program: it takes a classic fcntl lock on the whole file,
# says so (DIR/locked), holds it until DIR/release appears, keeps what
# the file holds at that moment (DIR/at-release), and lets the lock go
# as it ends.
# shellcheck disable=SC2016 # perl's variables
holder_pl='
use strict;
use Fcntl qw(:DEFAULT :seek);
my ($file, $dir) = @ARGV;
open my $f, "+<", $file or die "$file: $!\n";
my $lock = pack("s s x4 q q i x4", F_WRLCK, SEEK_SET, 0, 0, 0);
fcntl($f, F_SETLK, $lock) or die "lock on $file: $!\n";
open my $said, ">", "$dir/locked" or die; close $said;
select(undef, undef, undef, 0.01) until -e "$dir/release";
open my $now, "<:raw", $file or die; local $/; my $bytes = <$now>;
open my $kept, ">:raw", "$dir/at-release" or die; print $kept $bytes // ""; close $kept;
'

# run_one D EXPR...: the tool run from D/dir under strace, with each
# EXPR as an -e option, given $limit seconds; its trace in D/trace, its
# outputs in D/stdout and D/stderr, its exit status in D/status.  Under
# another program's lock, that program is started first and let go once
# the tool has ended or is seen waiting for it (D/lockwait).
run_one() {
  local d=$1 x status=0
  shift
  local e=()
  for x; do e+=(-e "$x"); done
  local command=(env "TMPDIR=$d/dir/tmp" timeout -k 2 "$limit" strace -f -qq -o "$d/trace" "${e[@]}" "$tool" "${args[@]}")
  if [ -n "$pipe_from" ]; then
    (cd "$d/dir" && "${command[@]}") < <(cat "$pipe_from") >"$d/stdout" 2>"$d/stderr" || status=$?
  elif [ "$locked" = 1 ]; then
    perl -e "$holder_pl" "$d/dir/target.txt" "$d" 2>"$d/holder" &
    local holder=$!
    if wait_until "$limit" test -e "$d/locked"; then
      (cd "$d/dir" && exec "${command[@]}") </dev/null >"$d/stdout" 2>"$d/stderr" &
      local run=$!
      wait_until "$limit" lock_state "$d" "$run" || echo neither >"$d/lockwait"
      touch "$d/release"
      wait "$holder"
      wait "$run" || status=$?
    else
      kill "$holder" 2>/dev/null
      wait "$holder"
      echo "the other program took no lock: $(head -n 1 "$d/holder")" >"$d/lockwait"
      : >"$d/stdout"
      : >"$d/stderr"
      : >"$d/trace"
    fi
  else
    (cd "$d/dir" && "${command[@]}") </dev/null >"$d/stdout" 2>"$d/stderr" || status=$?
  fi
  echo "$status" >"$d/status"
}

# --- The checks, in perl ------------------------------------------------

# perl -e "$fi_pl" COMMAND ARGS...:
#   snapshot DIR                  what DIR holds, a line a name
#   plan TRACE                    the runs, from the uninjected trace
#   classify RUN REF OLD LINE     one run's verdict, one line
#   report RUNS RESULTS SECONDS   the row's counts and failures
# shellcheck disable=SC2016 # perl's variables
fi_pl='
use strict;
use warnings;
use POSIX ();
use Digest::MD5;
use Time::HiRes ();

my %flag = map { $_ => $ENV{"FI_$_"} // "" } qw(IN_PLACE LOCKED OUTSIDE SAMPLE_ABOVE LIMIT);

sub slurp {
  my ($f) = @_;
  open my $h, "<:raw", $f or return undef;
  local $/;
  my $s = <$h>;
  return $s // "";
}

sub message_of {
  my ($name) = @_;
  my $n = eval "POSIX::$name()";
  return $name unless defined $n;
  local $! = $n;
  return "$!";
}

# What a folder holds: each name under it, with its kind, and for a
# file its mode, links, size and bytes (a digest); the input kept
# outside, by its size, times to the nanosecond and number.
sub snapshot {
  my ($root) = @_;
  my %s;
  my @todo = ("");
  while (@todo) {
    my $rel = shift @todo;
    opendir my $dh, ($rel eq "" ? $root : "$root/$rel") or next;
    for my $n (grep { $_ ne "." && $_ ne ".." } readdir $dh) {
      my $r = $rel eq "" ? $n : "$rel/$n";
      my $p = "$root/$r";
      my @st = lstat $p or next;
      if (-l _) { $s{$r} = "a link to " . readlink($p) }
      elsif (-d _) { $s{$r} = "a folder"; push @todo, $r }
      elsif (-f _) {
        open my $fh, "<:raw", $p or next;
        $s{$r} = sprintf "file %04o %d %d %s", $st[2] & 07777, $st[3], $st[7],
          Digest::MD5->new->addfile($fh)->hexdigest;
      } else { $s{$r} = "other" }
    }
  }
  if ($flag{OUTSIDE} ne "") {
    my @st = Time::HiRes::stat($flag{OUTSIDE});
    $s{"[input]"} = @st ? "input $st[1] $st[7] $st[9] $st[10]" : "input gone";
  }
  return \%s;
}
sub write_snapshot { my ($s) = @_; print map { "$_\t$s->{$_}\n" } sort keys %$s }
sub read_snapshot {
  my ($f) = @_;
  my %s;
  for (split /\n/, slurp($f) // "") { my ($k, $v) = split /\t/, $_, 2; $s{$k} = $v }
  return \%s;
}
sub same { my ($a, $b) = @_; join("\n", map { "$_=$a->{$_}" } sort keys %$a) eq join("\n", map { "$_=$b->{$_}" } sort keys %$b) }

my $cmd = shift @ARGV;

if ($cmd eq "snapshot") {
  write_snapshot(snapshot($ARGV[0]));
  exit 0;
}

# plan TRACE: one line a run, "CALL KIND N ERRNO MODE CLASS EXPR...",
# tab-separated, the EXPRs by spaces; "left-out CALL", "unknown CALL"
# and "sampled CALL ..." lines say what is not injected everywhere.
if ($cmd eq "plan") {
  # openat by what it opens, fcntl by its command, write by its file.
  sub kind_of {
    my ($call, $rest) = @_;
    if ($call eq "openat") {
      return $rest =~ /O_TMPFILE/ ? "tmpfile" : $rest =~ /O_CREAT/ ? "create"
        : $rest =~ /O_WRONLY|O_RDWR/ ? "write" : "read";
    } elsif ($call eq "fcntl") {
      return $rest =~ /F_OFD_(SET|GET)LK/ ? "ofd-lock" : $rest =~ /F_(SET|GET)LK/ ? "lock"
        : $rest =~ /F_SETPIPE_SZ/ ? "pipe-size" : "other";
    } elsif ($call eq "write") {
      return $rest =~ /^[12],/ ? "stream" : "file";
    }
    return "";
  }
  my %table;
  for (split /\n/, $ENV{FI_ERRNOS}) {
    next unless /\S/;
    my ($call, @errnos) = split;
    $table{$call} = \@errnos;
  }
  my %left = map { (split)[0] => 1 } grep { /\S/ } split /\n/, $ENV{FI_LEFT_OUT};
  my %start = map { $_ => 1 } qw(execve brk arch_prctl set_tid_address set_robust_list rseq prlimit64 readlink getrandom mprotect);
  my (@calls, $main, $started, %count);
  open my $t, "<", $ARGV[0] or die "$ARGV[0]: $!\n";
  while (<$t>) {
    next unless /^(\d+)\s+([a-z_0-9]+)\((.*)/;
    my ($tid, $call, $rest) = ($1, $2, $3);
    $main //= $tid;
    $started = 1 if !$started && !$start{$call};
    my $n = ++$count{"$tid $call"};
    push @calls, { tid => $tid, call => $call, rest => $rest, n => $n, line => scalar @calls, start => !$started,
      kind => kind_of($call, $rest) };
  }
  # Each call at each occurrence number, as the first thread to reach
  # it made it: strace counts a call per thread.
  my (%at, %max, %last, %unknown, %leftout);
  for my $c (@calls) {
    next if $c->{start};
    if ($left{$c->{call}}) { $leftout{$c->{call}}++; next }
    $at{$c->{call}}{$c->{n}} //= $c;
    $max{$c->{call}} = $c->{n} if $c->{n} > ($max{$c->{call}} // 0);
    $last{$c->{call}}{$c->{tid}} = $c->{n};
  }
  my $start = grep { $_->{start} } @calls;
  print "left-out\tthe C library start, before the first call of the tool\t$start\n";
  print "left-out\t$_\t$leftout{$_}\n" for sort keys %leftout;
  # closes and unlinkats of the main thread before a line, for the
  # fault on the way out: from the next one on.
  my (@closes, @unlinks);
  my ($cl, $ul) = (0, 0);
  for my $c (@calls) {
    $closes[$c->{line}] = $cl;
    $unlinks[$c->{line}] = $ul;
    next unless $c->{tid} eq $main;
    $cl++ if $c->{call} eq "close";
    $ul++ if $c->{call} eq "unlinkat";
  }
  for my $call (sort keys %at) {
    my $m = $max{$call};
    my @ns = 1 .. $m;
    if ($m > $flag{SAMPLE_ABOVE}) {
      my %pick = map { $_ => 1 } grep { $_ >= 1 && $_ <= $m }
        (1, 2, 3, int($m / 2), int($m / 2) + 1, $m - 1, $m, values %{ $last{$call} });
      @ns = sort { $a <=> $b } keys %pick;
      print "sampled\t$call\t$m\t@ns\n";
    }
    for my $n (@ns) {
      my $c = $at{$call}{$n} or next;
      my $kind = $c->{kind};
      my $errnos = $table{$kind eq "" ? $call : "$call:$kind"};
      unless ($errnos) { $unknown{$kind eq "" ? $call : "$call:$kind"} = 1; next }
      my $writes = $flag{IN_PLACE} && ($call eq "pwrite64" || $call eq "copy_file_range" || ($call eq "write" && $kind eq "file"));
      my $close = $closes[$c->{line}] + 1;
      my $unlink = $unlinks[$c->{line}] + 1;
      # A refusal from then on also refuses the calls of another kind
      # that follow, the way around it among them (an open with
      # O_CREAT after a refused O_TMPFILE, a classic lock after a refused
      # one of the newer kind): there the run need only fail cleanly.
      my $alike = $kind eq "";
      for my $listed (@$errnos) {
        my $e = $listed;
        my $must = $e =~ s/\*$// || $e eq "EINTR";
        my $class = $must ? "must" : $writes ? "writes" : "error";
        my $base = "inject=$call:error=$e";
        my @modes;
        if ($e eq "EINTR") {
          @modes = (["once", "$base:when=$n"], ["three in a row", "$base:when=$n.." . ($n + 2)]);
        } elsif ($must) {
          @modes = (["once", "$base:when=$n"], ["from then on", "$base:when=$n+", $alike ? "must" : "error"]);
        } else {
          my @out;
          push @out, "inject=close:error=EIO:when=$close+" unless $call eq "close";
          push @out, "inject=unlinkat:error=EACCES:when=$unlink+" unless $call eq "unlinkat";
          @modes = (["once", "$base:when=$n"], ["from then on", "$base:when=$n+"],
            ["with a fault on the way out", join(" ", "$base:when=$n", @out)]);
        }
        print join("\t", $call, $kind eq "" ? "-" : $kind, $n, $e, $_->[0], $_->[2] // $class, $_->[1]), "\n" for @modes;
      }
    }
  }
  print "unknown\t$_\n" for sort keys %unknown;
  exit 0;
}

# classify RUN REF OLD LINE: RUN and REF are run folders (REF: the
# uninjected run), OLD the snapshot of the case before a run, LINE the
# run line of the plan.  Prints "VERDICT KEY OUTCOME REACHED",
# tab-separated: VERDICT is the uninjected result, failed cleanly,
# written in place said, partly new, or FAIL, with KEY what was wrong.
if ($cmd eq "classify") {
  my ($run, $ref, $oldf, $line) = @ARGV;
  my ($call, $kind, $n, $errno, $mode, $class) = split /\t/, $line;
  my $waiting = qr/^linesort: .*: waiting for another program.s lock$/;
  my %r;
  for my $d ([run => $run], [ref => $ref]) {
    my ($w, $dir) = @$d;
    my $err = slurp("$dir/stderr") // "";
    $r{$w} = {
      status => (slurp("$dir/status") // "?") =~ s/\s+$//r,
      stdout => slurp("$dir/stdout") // "",
      lines => [grep { !/$waiting/ } split /\n/, $err],
      snap => $w eq "run" ? snapshot("$dir/dir") : read_snapshot("$dir/snapshot"),
    };
  }
  my ($u, $f) = ($r{run}, $r{ref});
  my $old = read_snapshot($oldf);
  my $trace = slurp("$run/trace") // "";
  my $reached = $trace =~ /\(INJECTED\)/ ? 1 : 0;
  # A message the injection did not let through.
  my $refused_message = $trace =~ /^\d+\s+write\([12], [^\n]*= -1 (?!EINTR)E\w+ [^\n]*\(INJECTED\)/m ? 1 : 0;
  my $err1 = @{ $u->{lines} } ? $u->{lines}[0] : "";
  # A name the tool made and could not remove, because the injection
  # refused its removal, and which its line names: "left NAME, which the
  # folder does not let be removed".
  my $left_named = "";
  if ($err1 =~ /; left (.+?), which the folder does not let be removed$/) {
    my $base = $1 =~ s{.*/}{}r;
    if ($trace =~ /unlinkat\([^\n]*"(?:[^"\n]*\/)?\Q$base\E"[^\n]*\(INJECTED\)/) {
      for my $name (keys %{ $u->{snap} }) {
        next if exists $old->{$name} || ($name =~ s{.*/}{}r) ne $base;
        delete $u->{snap}{$name};
        $left_named = $name;
      }
    }
  }
  my $reason = message_of($errno);
  my $general = sub { my $s = shift; $s =~ s/\Q$reason\E/<its errno>/g; $s =~ s{\Q$run/dir\E}{.}g; $s =~ s{\Q$flag{OUTSIDE}\E}{in.txt}g if $flag{OUTSIDE} ne ""; return $s };
  my @all = split /\n/, slurp("$run/stderr") // "";
  my $outcome = "exit $u->{status}" . (@all ? ", \x27" . join(" | ", @all) . "\x27" : ", nothing on stderr");

  # Whether each file that differs from the case holds the new text and
  # after it the end of the old one: a text written in place whose last
  # cut failed.
  my $cut_short = sub {
    for my $name (keys %$old) {
      next if ($u->{snap}{$name} // "") eq $old->{$name};
      my ($bytes, $was, $new) = (slurp("$run/dir/$name"), slurp("$ref/old/$name"), slurp("$ref/dir/$name"));
      return 0 unless defined $bytes && defined $was && defined $new && length $was > length $new
        && $bytes eq $new . substr($was, length $new);
    }
    return 1;
  };

  my @wrong;
  # Under the lock of another program: whether the tool waited for it,
  # and what the output held when it went.
  if ($flag{LOCKED}) {
    my $lw = slurp("$run/lockwait") // "";
    $lw =~ s/\s+$//;
    if ($lw eq "neither") { push @wrong, "neither ended nor waited for the lock within $flag{LIMIT} s" }
    elsif ($lw eq "waiting unsaid") { push @wrong, "waits for the lock without saying so" }
    elsif ($lw ne "ended" && $lw ne "waiting said") { push @wrong, "the row could not run: $lw" }
    my $at = slurp("$run/at-release");
    my $before = slurp("$ref/old/target.txt");
    push @wrong, "target.txt written while another program held its lock"
      if defined $at && defined $before && $at ne $before;
  }
  my $is_ref = $u->{status} eq $f->{status} && $u->{stdout} eq $f->{stdout}
    && join("\n", @{ $u->{lines} }) eq join("\n", @{ $f->{lines} }) && same($u->{snap}, $f->{snap});
  if (!@wrong && $is_ref) { print "the uninjected result\t\t$outcome\t$reached\n"; exit 0 }

  # describe BASE: each name whose state differs from BASE (what the
  # case held, or what the uninjected run left), and how.
  my $describe = sub {
    my ($base) = @_;
    my @d;
    my %names = map { $_ => 1 } keys %{ $u->{snap} }, keys %$base;
    for my $name (sort keys %names) {
      my ($now, $was, $new, $then) = ($u->{snap}{$name}, $old->{$name}, $f->{snap}{$name}, $base->{$name});
      next if defined $now && defined $then && $now eq $then;
      if (!defined $now) { push @d, "$name gone"; next }
      my $what = defined $new && $now eq $new ? "the new text" : defined $was && $now eq $was ? "its old text" : undef;
      if (!defined $then) { push @d, defined $what ? "$name made, $what" : "$name left"; next }
      unless (defined $what) {
        my $bytes = slurp("$run/dir/$name");
        my $oldbytes = slurp("$ref/old/$name");
        my $newbytes = slurp("$ref/dir/$name");
        if (!defined $bytes || $now !~ /^file/) { $what = $now }
        elsif (defined $oldbytes && length $bytes < length $oldbytes && substr($oldbytes, 0, length $bytes) eq $bytes) {
          $what = sprintf "cut to %d bytes of its old text", length $bytes;
        } elsif (defined $newbytes && length $bytes < length $newbytes && substr($newbytes, 0, length $bytes) eq $bytes) {
          $what = sprintf "the first %d bytes of the new text", length $bytes;
        } elsif (defined $oldbytes && $bytes eq $oldbytes) { $what = "its old bytes, its mode or links changed ($now)" }
        else { $what = sprintf "%d bytes, neither the old text nor the new", length $bytes }
      }
      push @d, "$name: $what";
    }
    return @d;
  };

  if ($u->{status} eq "124" || $u->{status} eq "137") {
    push @wrong, "hangs (ended after $flag{LIMIT} s)";
  } elsif ($class eq "must") {
    my @d = $describe->($f->{snap});
    push @wrong, $general->($is_ref ? "" : "not the uninjected result: $outcome" . (@d ? "; " . join("; ", @d) : ""));
    @wrong = grep { $_ ne "" } @wrong;
  } elsif ($is_ref) {
    # The uninjected result, but for what the lock showed.
  } else {
    if ($u->{status} ne "1") {
      my $s = $u->{status};
      push @wrong, $s > 128 ? "killed by signal " . ($s - 128) : "exit $s";
    }
    # Nothing edits the input while a row runs.
    push @wrong, "says the input changed while it was being sorted; nothing changed it"
      if grep { /changed while it was being sorted/ } @{ $u->{lines} };
    my $lines = @{ $u->{lines} };
    if ($lines == 0) { push @wrong, "nothing on stderr" unless $refused_message }
    elsif ($lines > 1) { push @wrong, $general->("$lines lines on stderr: \x27" . join(" | ", @{ $u->{lines} }) . "\x27") }
    elsif ($err1 !~ /^linesort: .+: .+$/) { push @wrong, "stderr not \x27linesort: NAME: reason\x27: \x27$err1\x27" }
    my $out = $u->{stdout};
    push @wrong, "stdout: \x27" . ($out =~ s/\n/\\n/gr) . "\x27"
      unless $out eq "" || $out eq $f->{stdout} || $out eq "ERROR FILE NOT OPENED!!!\n" || $refused_message;
    my $verdict = $left_named eq "" ? "failed cleanly" : "failed cleanly, naming what it left";
    unless (same($u->{snap}, $old)) {
      my @d = $describe->($old);
      if ($flag{IN_PLACE} && same($u->{snap}, $f->{snap})) {
        if ($err1 =~ /written in place/) { $verdict = "written in place, said" }
        else { push @wrong, $general->("the whole new text written in place, and the line does not say so: \x27$err1\x27") }
      } elsif ($flag{IN_PLACE} && $call eq "ftruncate" && $err1 =~ /written in place, but not cut to its size/
          && $cut_short->()) {
        # The whole new text, and after it what the cut that failed was
        # to take away: the end of the old text, as the line says.
        $verdict = "written in place, not cut, said";
      } elsif ($class eq "writes" && join(",", sort keys %{ $u->{snap} }) eq join(",", sort keys %$old)
          && !grep { $old->{$_} eq ($f->{snap}{$_} // "") && $u->{snap}{$_} ne $old->{$_} } keys %$old) {
        # Only the output files differ from what the case held.
        $verdict = "partly new";
      } else {
        push @wrong, $general->(join("; ", @d) . " (message: \x27$err1\x27)");
      }
    }
    if (!@wrong) { print "$verdict\t\t$outcome\t$reached\n"; exit 0 }
  }
  print "FAIL\t", join("; ", @wrong), "\t$outcome\t$reached\n";
  exit 0;
}

# second PLAN RUNS RESULTS: the runs with a fault on the way out whose
# first fault, alone, made the run fail: those where the way out is taken.
if ($cmd eq "second") {
  my ($planf, $runsf, $resf) = @ARGV;
  my @runs = map { [split /\t/] } grep { /\S/ } split /\n/, slurp($runsf);
  my %failed;
  for (split /\n/, slurp($resf)) {
    my ($id, $verdict) = split /\t/;
    my $s = $runs[$id - 1];
    $failed{join " ", @$s[0 .. 3]} = 1 if $s->[4] eq "once" && $verdict ne "the uninjected result";
  }
  for (split /\n/, slurp($planf)) {
    my @s = split /\t/;
    print "$_\n" if @s > 4 && $s[4] eq "with a fault on the way out" && $failed{join " ", @s[0 .. 3]};
  }
  exit 0;
}

# report RUNS RESULTS SECONDS: "note TEXT" and "problem TEXT" lines.
if ($cmd eq "report") {
  my ($runsf, $resf, $secs) = @ARGV;
  my @runs = map { [split /\t/] } grep { /\S/ } split /\n/, slurp($runsf);
  my (%verdicts, %groups, @order, $runs, $reached, %partly);
  for (split /\n/, slurp($resf)) {
    my ($id, $verdict, $key, $outcome, $hit) = split /\t/;
    my ($call, $kind, $n, $errno, $mode, $class, $exprs) = @{ $runs[$id - 1] };
    $runs++;
    $reached += $hit;
    $verdicts{$verdict}++;
    $partly{"$call $errno"}{$n} = 1 if $verdict eq "partly new";
    next unless $verdict eq "FAIL";
    my $g = "$call: $key";
    push @order, $g unless $groups{$g};
    $groups{$g}{count}++;
    $groups{$g}{errnos}{$errno} = 1;
    $groups{$g}{modes}{$mode} = 1;
    push @{ $groups{$g}{examples} }, "-e " . join(" -e ", split / /, $exprs) if @{ $groups{$g}{examples} // [] } < 3;
    $groups{$g}{outcome} //= $outcome;
  }
  $runs //= 0;
  print "problem\tno run was made\n" unless $runs;
  my $failed = $verdicts{FAIL} // 0;
  my $held = $runs - $failed;
  print "note\t$runs runs in $secs s: $held held (", join(", ", map { ($verdicts{$_} // 0) . " $_" }
    "the uninjected result", "failed cleanly", "failed cleanly, naming what it left", "written in place, said",
    "written in place, not cut, said", "partly new"), "), $failed failed; ",
    $runs - ($reached // 0), " whose injection was not reached\n";
  print "note\tpartly new, allowed (a write of the output in place failed): ",
    join("; ", map { "$_ at " . join(",", sort { $a <=> $b } keys %{ $partly{$_} }) } sort keys %partly), "\n" if %partly;
  @order = sort { $groups{$b}{count} <=> $groups{$a}{count} } @order;
  for my $g (@order) {
    my $x = $groups{$g};
    print "note\tFAILED $x->{count}x ($g) errno ", join(" ", sort keys %{ $x->{errnos} }), "; ",
      join(", ", sort keys %{ $x->{modes} }), "; e.g. ", join(" | ", @{ $x->{examples} }), "\n";
  }
  print "problem\t$failed of $runs runs failed, in ", scalar(@order), " kinds (FAILED notes above)\n" if $failed;
  exit 0;
}
die "fi_pl: no command $cmd\n";
'

fi_perl() { perl -e "$fi_pl" "$@"; }

# --- A row -----------------------------------------------------------------

# row_inject CASE: the case laid out, run once uninjected (the
# reference, checked against the model), then once for each injection
# of the plan, as many at once as there are processors, each in a copy
# of the case's folder.
row_inject() {
  local case=$1 started=$SECONDS
  rowdir=$work/$case
  if [ "$case" = 40-MiB-on-the-threads ] && [ -d /dev/shm ] && [ -w /dev/shm ] &&
    [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((("$(nproc)" + 4) * 45 * 1024)) ]; then
    # Hundreds of 40 MiB outputs, each flushed: kept in memory, not
    # sent to the disk, where /dev/shm has room for one a processor.
    rowdir=$(mktemp -d /dev/shm/linesort-fault_injection.XXXXXX)
    cleanups+=("rm -rf '$rowdir'")
  fi
  mkdir -p "$rowdir/runs" "$rowdir/results"
  lay_out "$case" "$rowdir/case/dir"
  # fcntl's number, as /proc/PID/syscall shows it.
  case $(uname -m) in
    x86_64) fcntl_number=72 ;;
    aarch64) fcntl_number=25 ;;
    *) fcntl_number='' ;;
  esac
  if [ "$locked" = 1 ] && [ -z "$fcntl_number" ]; then
    row_skip "the number of fcntl on $(uname -m) is not known here"
    return
  fi
  if [ "$locked" = 1 ] && [ ! -r "/proc/$$/task/$$/children" ]; then
    row_skip "/proc does not show the children of a process, by which the tool is seen waiting"
    return
  fi
  export FI_IN_PLACE=$in_place FI_LOCKED=$locked FI_OUTSIDE=$outside FI_SAMPLE_ABOVE=$sample_above
  export FI_LIMIT=$limit FI_ERRNOS=$errno_table FI_LEFT_OUT=$left_out
  fi_perl snapshot "$rowdir/case/dir" >"$rowdir/old.snapshot"
  local input_digest=
  [ -z "$outside" ] || input_digest=$(md5sum <"$outside")

  # The uninjected run, against the model.
  local ref=$rowdir/ref
  cp -a "$rowdir/case" "$ref"
  cp -a "$rowdir/case/dir" "$ref/old"
  run_one "$ref"
  fi_perl snapshot "$ref/dir" >"$ref/snapshot"
  local input=$ref/dir/in.txt want_status=0 want_err='' written=out.txt
  [ -z "$outside" ] || input=$outside
  [ -z "$pipe_from" ] || input=$pipe_from
  [ "$in_place" = 0 ] || [ ! -e "$ref/dir/target.txt" ] || written=target.txt
  [ "$locked" = 0 ] || want_err="linesort: out.txt: waiting for another program's lock"
  if [ "$case" = more-than-1000-lines ]; then
    want_status=1
    want_err="linesort: in.txt: more than 1000 lines; only the first 1000 were sorted and written"
  fi
  sorted_of "$input" >"$rowdir/sorted"
  status=$(<"$ref/status")
  err=$(<"$ref/stderr")
  check_status "$want_status"
  check_err "$want_err"
  cmp -s "$ref/dir/$written" "$rowdir/sorted" || problem "the uninjected run: $written is not the sorted input"
  [ "$locked" = 0 ] || [ "$(cat "$ref/lockwait")" = "waiting said" ] || problem "the uninjected run was not seen waiting for the lock: $(cat "$ref/lockwait")"
  [ ${#problems[@]} -eq 0 ] || return

  # The plan: every call of the uninjected run, but those left out.
  fi_perl plan "$ref/trace" >"$rowdir/plan"
  local kind rest
  while IFS=$'\t' read -r kind rest; do
    case $kind in
      left-out) : ;;
      sampled) note "sampled: ${rest//$'\t'/ }" ;;
      unknown) problem "the tool calls $rest, which the errno table does not name: add it there, or to the calls left out" ;;
    esac
  done < <(grep -E '^(left-out|sampled|unknown)'$'\t' "$rowdir/plan")
  grep -vE '^(left-out|sampled|unknown)'$'\t' "$rowdir/plan" | grep -v $'\twith a fault on the way out\t' >"$rowdir/first.runs"
  [ -s "$rowdir/first.runs" ] || { problem "no call of the uninjected run to inject (its trace: $(head -c 200 "$ref/trace"))"; return; }
  note "left out: $(awk -F '\t' '$1 == "left-out" { printf "%s%s (%s)", sep, $2, $3; sep = ", " }' "$rowdir/plan")"

  # The runs; then, with a fault on the way out, those whose fault alone
  # made the run fail.
  local results=$rowdir/results.txt
  : >"$results"
  run_plan "$rowdir/first.runs" 0 "$results"
  fi_perl second "$rowdir/plan" "$rowdir/first.runs" "$results" >"$rowdir/second.runs"
  run_plan "$rowdir/second.runs" "$(wc -l <"$rowdir/first.runs")" "$results"
  cat "$rowdir/first.runs" "$rowdir/second.runs" >"$rowdir/all.runs"
  if [ -n "$outside" ] && [ "$(md5sum <"$outside")" != "$input_digest" ]; then
    problem "the input, kept outside the runs' folders, changed"
  fi
  if [ -n "${FAULT_INJECTION_KEEP:-}" ]; then
    mkdir -p "$FAULT_INJECTION_KEEP"
    paste "$rowdir/all.runs" <(sort -n "$results" | cut -f 2-) >"$FAULT_INJECTION_KEEP/$case.tsv"
  fi
  while IFS=$'\t' read -r kind rest; do
    case $kind in
      note) note "$rest" ;;
      problem) problem "$rest" ;;
    esac
  done < <(fi_perl report "$rowdir/all.runs" "$results" "$((SECONDS - started))")
}

# run_plan RUNS FIRST RESULTS: each run of RUNS, numbered from FIRST + 1,
# as many at once as there are processors; their verdicts added to
# RESULTS, a line a run: "ID VERDICT KEY OUTCOME REACHED".
run_plan() {
  local runs=$1 first=$2 results=$3
  local jobs id=$first running=0 line
  jobs=$(nproc 2>/dev/null || echo 2)
  while IFS= read -r line; do
    id=$((id + 1))
    one_injection "$id" "$line" &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then
      wait -n
      running=$((running - 1))
    fi
  done <"$runs"
  wait
  local i
  for ((i = first + 1; i <= id; i++)); do
    if [ -s "$rowdir/results/$i" ]; then
      printf '%s\t%s\n' "$i" "$(<"$rowdir/results/$i")" >>"$results"
    else
      printf '%s\tFAIL\tthe run gave no verdict\t\t0\n' "$i" >>"$results"
    fi
  done
}

# one_injection ID LINE: one run of the plan, in a copy of the case.
one_injection() {
  local id=$1 line=$2
  local d=$rowdir/runs/$id
  cp -a "$rowdir/case" "$d"
  local fields
  IFS=$'\t' read -r -a fields <<<"$line"
  # shellcheck disable=SC2086 # one expression a word
  run_one "$d" ${fields[6]}
  fi_perl classify "$d" "$rowdir/ref" "$rowdir/old.snapshot" "$line" >"$rowdir/results/$id"
  rm -rf "$d"
}

for case in new-output replaced-output in-place-through-a-symbolic-link in-place-through-a-second-name \
  piped-input more-than-1000-lines 40-MiB-on-the-threads empty-input last-line-without-a-newline-moves \
  in-place-under-another-programs-lock; do
  add_row "$case" row_inject "$case"
done
run_rows "$@"
