// The one place that starts external commands: a shell for the system's own command lines, and a plain
// fork/exec for anything that carries operator-typed text.
#include "platform/command.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/console_signals.h"

namespace {

// Closes both ends on every path.
struct Pipe {
    int fd[2] = {-1, -1};
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

// Forks and execs argv; the child reports a failed exec through a close-on-exec pipe, so "the program could
// not be started" is told apart from a program that ran and exited 127.
int spawn_and_wait(const char *file, const char *const argv[], bool search_path) {
    // What the program printed so far must reach the console before the child's output.
    fflush(nullptr);

    Pipe report;
    if (pipe2(report.fd, O_CLOEXEC) != 0) return -1;

    struct sigaction ignore = {}, old_int = {}, old_quit = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &old_int);
    sigaction(SIGQUIT, &ignore, &old_quit);

    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        default_quit_and_stop_signals();
        close(report.fd[0]);
        if (search_path)
            execvp(file, const_cast<char *const *>(argv));
        else
            execv(file, const_cast<char *const *>(argv));
        int err = errno;
        ssize_t ignored = write(report.fd[1], &err, sizeof err);
        (void)ignored;
        _exit(127);
    }

    int result = -1;
    if (pid > 0) {
        close(report.fd[1]);
        report.fd[1] = -1;
        int err = 0;
        ssize_t got;
        do {
            got = read(report.fd[0], &err, sizeof err);
        } while (got < 0 && errno == EINTR);

        int status = 0;
        pid_t waited;
        do {
            waited = waitpid(pid, &status, 0);
        } while (waited < 0 && errno == EINTR);

        if (got == static_cast<ssize_t>(sizeof err) || waited != pid)
            result = -1;
        else
            result = status;
    }

    sigaction(SIGINT, &old_int, nullptr);
    sigaction(SIGQUIT, &old_quit, nullptr);
    return result;
}

}  // namespace

int run_command(const char *command_line) {
    const char *argv[] = {"sh", "-c", command_line, nullptr};
    return spawn_and_wait("/bin/sh", argv, false);
}

int run_program(const char *const argv[]) {
    if (!argv || !argv[0]) return -1;
    return spawn_and_wait(argv[0], argv, true);
}
