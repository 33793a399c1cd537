#!/usr/bin/env python3
r"""The first process of the pid namespace in which ./card runs a command
inside the card root (python3 of the root):

    exec-init.py DIRECTORY COMMAND [ARGUMENT...]

It starts COMMAND in DIRECTORY as its child and ends with its status (128 + N
when signal N ended it). The first process of a pid namespace takes no
signal it has no handler for, so the command must not be that process. A
signal that ./card sends this process (si_code SI_USER, from exec-relay.pl)
goes on to the command; one from the terminal (SI_KERNEL: Ctrl-C, Ctrl-\)
has reached the command as well, the command being of the terminal's
foreground group, and is not passed twice. It also reaps the namespace's
orphans; when it ends, the kernel ends whatever is left in the namespace.
"""
import os
import signal
import sys

PASSED = {signal.SIGHUP, signal.SIGINT, signal.SIGQUIT, signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2,
          signal.SIGALRM}
SI_USER = 0  # sent by kill(2)


def main():
    os.chdir(sys.argv[1])
    command = sys.argv[2:]
    signal.pthread_sigmask(signal.SIG_BLOCK, PASSED | {signal.SIGCHLD})
    child = os.fork()
    if child == 0:
        # The command starts with the dispositions a shell would give it.
        signal.signal(signal.SIGPIPE, signal.SIG_DFL)
        signal.signal(signal.SIGXFSZ, signal.SIG_DFL)
        # An INT passed on before the exec below ends this child as it ends
        # the command, not in python's KeyboardInterrupt (python keeps an INT
        # ignored when it starts, and so does the command).
        if signal.getsignal(signal.SIGINT) is signal.default_int_handler:
            signal.signal(signal.SIGINT, signal.SIG_DFL)
        signal.pthread_sigmask(signal.SIG_SETMASK, set())
        try:
            os.execvp(command[0], command)
        except OSError as error:
            print("card: %s: %s" % (command[0], error.strerror), file=sys.stderr)
            os._exit(127 if isinstance(error, FileNotFoundError) else 126)
    while True:
        info = signal.sigwaitinfo(PASSED | {signal.SIGCHLD})
        if info.si_signo != signal.SIGCHLD:
            if info.si_code == SI_USER:
                os.kill(child, info.si_signo)
            continue
        while True:
            try:
                pid, status = os.waitpid(-1, os.WNOHANG)
            except ChildProcessError:
                return 1
            if pid == 0:
                break
            if pid == child:
                code = os.waitstatus_to_exitcode(status)
                return code if code >= 0 else 128 - code


if __name__ == "__main__":
    sys.exit(main())
