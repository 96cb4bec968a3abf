// The e500 board's PID 1. It runs the board's set-up script (/etc/boardsim/rc: devices, flash partitions,
// network, hot-plug), then the program on the serial console /dev/ttyS0 as its controlling terminal, reaps
// orphans, and tells the simulator on the host how the boot goes, one line at a time on the virtio port
// "report" (the same words as the desk machine's init):
//   error TEXT         the set-up failed
//   started            the program runs (or, without a program, the board is ready for commands)
//   reboot             the board asked for a reboot (SIGTERM to PID 1, as busybox reboot sends it)
//   command LINE       a line of the record of commands (the loggers in front of /bin/sh and tftp)
//   exit N | signal N  how the program ended
//   synced             the answer to the simulator's "sync" line, sent before it takes the power away
// Once the program has ended it writes the page cache back (the flash partitions are block devices below
// block2mtd) and resets the board, which ends QEMU (-no-reboot).
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#define RC "/etc/boardsim/rc"
#define RC_ERROR "/run/boardsim/error"     // what the set-up script could not do, one line
#define REPORT "/dev/boardsim/report"      // the virtio port, linked by the set-up script
#define ARGV_FILE "/etc/boardsim/argv"     // the program's command line, NUL-terminated words
#define ENV_FILE "/etc/boardsim/env"       // its environment, NUL-terminated NAME=VALUE words
#define COMMANDS "/var/log/boardsim/commands.log"  // a FIFO the loggers write their lines into

static int report_fd = -1;

static void report(const char *word, const char *text) {
    char line[4200];
    int n = snprintf(line, sizeof line, "%s%s%s\n", word, text ? " " : "", text ? text : "");
    if (n <= 0 || report_fd < 0) return;
    if ((size_t)n >= sizeof line) n = sizeof line - 1;
    for (int done = 0; done < n;) {
        ssize_t w = write(report_fd, line + done, (size_t)(n - done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return;
        done += (int)w;
    }
}

// The words of a file of NUL-terminated words, as a NULL-ended array (none: an array of one NULL).
static char **read_words(const char *path) {
    char **words = calloc(1, sizeof *words);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 || !words) {
        if (fd >= 0) close(fd);
        return words;
    }
    char *buf = malloc(65536);
    ssize_t len = buf ? read(fd, buf, 65535) : -1;
    close(fd);
    if (len <= 0) return words;
    buf[len] = 0;
    size_t count = 0;
    for (ssize_t i = 0; i < len; i++)
        if (buf[i] == 0) count++;
    char **all = realloc(words, (count + 1) * sizeof *all);
    if (!all) return words;
    size_t k = 0;
    for (char *p = buf; p < buf + len && k < count; p += strlen(p) + 1) all[k++] = p;
    all[k] = NULL;
    return all;
}

static void reset_signals(void) {
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    for (int s = 1; s < NSIG; s++) signal(s, SIG_DFL);
}

static pid_t run_rc(void) {
    pid_t pid = fork();
    if (pid == 0) {
        reset_signals();
        execl("/bin/busybox", "sh", RC, (char *)NULL);
        _exit(127);
    }
    return pid;
}

// Waits, for at most 10 s, until the terminal has handed all its queued output to the UART: output that a
// stopped line (XOFF) or a slow one still holds when the session's leader ends would be discarded by the
// hang-up of the terminal that the kernel does then.
static void let_output_leave(int tty) {
    for (int polls = 0; polls < 1000; polls++) {
        int queued = 0;
        if (ioctl(tty, TIOCOUTQ, &queued) != 0 || queued == 0) return;
        usleep(10000);
    }
}

// tty: the console, which init holds open from before the program starts, so that what arrives on the line
// meanwhile waits in the terminal's input instead of being dropped by a closed port.
//
// The program runs in a child of the session's leader, not as the leader itself: when the leader of a
// session on a serial line ends, the kernel hangs its controlling terminal up and discards what is still
// queued for output, so a line printed just before the end (a shell script's last md5sum, say) could be
// lost. The leader waits for the program, lets its output leave, then ends as the program ended. It ignores
// the terminal's signals, which the program, in the same foreground process group, gets.
static pid_t start_program(char **argv, char **env, int tty) {
    pid_t pid = fork();
    if (pid != 0) return pid;
    reset_signals();
    setsid();
    if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0) _exit(126);
    for (int fd = 0; fd < 3; fd++) dup2(tty, fd);
    if (chdir("/") != 0) _exit(126);
    umask(022);
    pid_t program = fork();
    if (program == 0) {
        execve(argv[0], argv, env);
        fprintf(stderr, "cannot start %s on the board: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    if (program < 0) _exit(126);
    int ignored[] = {SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGHUP};
    for (size_t i = 0; i < sizeof ignored / sizeof ignored[0]; i++) signal(ignored[i], SIG_IGN);
    int status;
    while (waitpid(program, &status, 0) < 0)
        if (errno != EINTR) _exit(126);
    let_output_leave(tty);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
        _exit(128 + WTERMSIG(status));
    }
    _exit(WEXITSTATUS(status));
}

// Passes on the complete lines the loggers wrote; keeps a partial one for the next call.
static void forward_commands(int fd) {
    static char pending[8192];
    static size_t used;
    for (;;) {
        ssize_t n = read(fd, pending + used, sizeof pending - 1 - used);
        if (n <= 0) return;
        used += (size_t)n;
        char *start = pending, *end;
        while ((end = memchr(start, '\n', used - (size_t)(start - pending)))) {
            *end = 0;
            report("command", start);
            start = end + 1;
        }
        used -= (size_t)(start - pending);
        memmove(pending, start, used);
        if (used == sizeof pending - 1) used = 0;  // a line longer than the buffer is dropped
    }
}

// The simulator's requests on the report port. "sync": block2mtd keeps the flash's writes in the page
// cache of the disk below it, where a real flash has them at once; they are written back before the
// power goes.
static void answer_simulator(void) {
    char buf[256];
    ssize_t n = read(report_fd, buf, sizeof buf);
    if (n > 0 && memmem(buf, (size_t)n, "sync", 4)) {
        sync();
        report("synced", NULL);
    }
}

static void end_boot(void) {
    sync();
    reboot(RB_AUTOBOOT);
    for (;;) pause();
}

int main(void) {
    sigset_t caught;
    sigemptyset(&caught);
    sigaddset(&caught, SIGCHLD);
    sigaddset(&caught, SIGTERM);
    sigaddset(&caught, SIGINT);
    sigaddset(&caught, SIGUSR1);
    sigaddset(&caught, SIGUSR2);
    sigaddset(&caught, SIGHUP);
    sigprocmask(SIG_BLOCK, &caught, NULL);
    int sfd = signalfd(-1, &caught, SFD_CLOEXEC);

    pid_t rc = run_rc();
    int rc_status = 0;
    for (;;) {
        int status;
        pid_t done = wait(&status);
        if (done == rc) {
            rc_status = status;
            break;
        }
        if (done < 0 && errno != EINTR) break;
    }
    report_fd = open(REPORT, O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (rc < 0 || !WIFEXITED(rc_status) || WEXITSTATUS(rc_status) != 0) {
        char why[1024] = "the board's set-up script failed";
        int fd = open(RC_ERROR, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, why, sizeof why - 1);
            why[n > 0 ? n : 0] = 0;
            if (n > 0 && why[n - 1] == '\n') why[n - 1] = 0;
            close(fd);
        }
        report("error", why);
        end_boot();
    }
    int commands = open(COMMANDS, O_RDWR | O_NONBLOCK | O_CLOEXEC);

    char **argv = read_words(ARGV_FILE);
    char **env = read_words(ENV_FILE);
    int console = open("/dev/ttyS0", O_RDWR | O_NOCTTY | O_CLOEXEC);
    pid_t program = argv[0] ? start_program(argv, env, console) : 0;
    report("started", NULL);

    int simulator = report_fd;  // -1 once nobody is connected to the port (it would report POLLHUP for ever)
    for (;;) {
        struct pollfd fds[3] = {{sfd, POLLIN, 0}, {simulator, POLLIN, 0}, {commands, POLLIN, 0}};
        if (poll(fds, commands >= 0 ? 3 : 2, -1) < 0 && errno != EINTR) break;
        if (commands >= 0 && (fds[2].revents & POLLIN)) forward_commands(commands);
        if (fds[1].revents & POLLHUP) simulator = -1;
        else if (fds[1].revents & POLLIN) answer_simulator();
        if (!(fds[0].revents & POLLIN)) continue;
        struct signalfd_siginfo info;
        if (read(sfd, &info, sizeof info) != (ssize_t)sizeof info) continue;
        if (info.ssi_signo == SIGTERM) {
            report("reboot", NULL);
            continue;
        }
        if (info.ssi_signo != SIGCHLD) continue;
        int status;
        pid_t done;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            if (program <= 0 || done != program) continue;
            if (commands >= 0) forward_commands(commands);
            // What the program last wrote to the console is still on its way out of the UART at 9600 baud
            // (the tty's buffer, the FIFO): the simulator powers the board off once it hears of the end.
            if (console >= 0) tcdrain(console);
            sync();  // what the program wrote is on the host's files before the simulator hears it ended
            char n[16];
            snprintf(n, sizeof n, "%d", WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status));
            report(WIFSIGNALED(status) ? "signal" : "exit", n);
            end_boot();
        }
    }
    end_boot();
    return 0;
}
