#!/usr/bin/perl
# The process of ./card on the machine, around unshare, when ./card runs a
# command inside the card root (perl, as perl-base is part of every Debian
# system):
#
#   exec-relay.pl setpriv ... unshare ... python3 exec-init.py DIRECTORY COMMAND ...
#
# unshare and the command run in a process group of their own, which gets
# the terminal while they run: Ctrl-C, Ctrl-\ and Ctrl-Z reach the command as
# they would reach it alone (Ctrl-Z stops ./card with it, fg goes on). A
# signal sent to ./card itself (kill, timeout, a supervisor) goes to the
# first process of the command's pid namespace (exec-init.py), which passes
# it on to the command. ./card ends as the command ended: with its exit
# status, or killed by the signal that killed it. unshare ends with ./card
# (its parent death signal, set by setpriv), and the namespace with unshare.

use strict;
use warnings;
use POSIX qw(:signal_h :sys_wait_h setpgid tcgetpgrp tcsetpgrp);
my @command = @ARGV;
my @passed = qw(HUP INT QUIT TERM USR1 USR2 ALRM);
my $own = getpgrp();
my $tty = -t STDIN && tcgetpgrp(0) == $own;
sub terminal_to {
    my $group = shift;
    return unless $tty;
    local $SIG{TTOU} = "IGNORE";
    tcsetpgrp(0, $group);
}
# The command gets the dispositions ./card got (a script's `./card ... &`
# ignores INT and QUIT, and so does its command, as it would alone).
my %entry = map { $_ => ($SIG{$_} // "") eq "IGNORE" ? "IGNORE" : "DEFAULT" } @passed, "CHLD";
# These signals stay blocked but while the loop below waits (sigsuspend): one
# that comes while the loop looks at the child is not taken by perl's handler
# just before a wait that would then not wake for it, but ends that wait.
my $caught = POSIX::SigSet->new(map { POSIX->can("SIG$_")->() } @passed, "CHLD");
my $unblocked = POSIX::SigSet->new();
sigprocmask(SIG_BLOCK, $caught, $unblocked) or die "card: cannot block signals: $!\n";
my ($child, $init, @pending);
# The handlers are there before the fork: until then a signal would end perl
# and leave the child to start the command with no one to pass it anything.
for my $name (@passed) {
    $SIG{$name} = sub { push @pending, $name; pass_on(); };
}
$SIG{CHLD} = sub { };  # only ends the wait
$child = fork();
die "card: cannot fork: $!\n" unless defined $child;
if ($child == 0) {
    $SIG{$_} = $entry{$_} for keys %entry;
    sigprocmask(SIG_SETMASK, $unblocked);
    setpgid(0, 0);
    terminal_to($$);
    exec { $command[0] } @command or print STDERR "card: cannot start $command[0]: $!\n";
    POSIX::_exit(127);
}
setpgid($child, $child);
terminal_to($child);
# The first process of the namespace once it is the init above and has
# started the command (before, a signal would be lost).
sub init_ready {
    open(my $children, "<", "/proc/$child/task/$child/children") or return;
    my ($init) = split " ", (<$children> // "");
    return unless $init;
    open(my $comm, "<", "/proc/$init/comm") or return;
    return unless (<$comm> // "") =~ /^python/;
    open(my $own_children, "<", "/proc/$init/task/$init/children") or return;
    return (<$own_children> // "") =~ /\d/ ? $init : undef;
}
sub pass_on {
    return unless $child;
    $init //= init_ready() or return;
    kill($_, $init) for @pending;
    @pending = ();
}
my $status;
while (1) {
    my $got = waitpid($child, WNOHANG | WUNTRACED);
    if ($got == $child && WIFSTOPPED(${^CHILD_ERROR_NATIVE})) {
        # Ctrl-Z: the terminal back to the shell, ./card stopped with the
        # command; on fg both go on.
        terminal_to($own);
        kill("STOP", $$);
        terminal_to($child) if !$tty || tcgetpgrp(0) == $own;
        kill("CONT", -$child);
        next;
    }
    if ($got == $child) {
        $status = ${^CHILD_ERROR_NATIVE};
        last;
    }
    pass_on();
    if ($init) {
        sigsuspend($unblocked);
    } else {
        # The init is not there yet: look again soon.
        sigprocmask(SIG_SETMASK, $unblocked);
        select(undef, undef, undef, 0.02);
        sigprocmask(SIG_BLOCK, $caught);
    }
}
terminal_to($own);
my $code = WIFEXITED($status) ? WEXITSTATUS($status) : 128 + WTERMSIG($status);
# 128 + N from the init: the command ended by signal N; so does ./card, as
# the calling shell would see the command end (Ctrl-C ends a command list).
if ($code > 128 && $code < 160) {
    my $signal = $code - 128;
    $SIG{$_} = "DEFAULT" for keys %SIG;
    sigprocmask(SIG_SETMASK, $unblocked);
    kill($signal, $$);
}
exit($code);
