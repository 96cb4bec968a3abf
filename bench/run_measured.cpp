// run-measured: runs one command as a whole process and prints what it cost, for the benchmarks.
//
// usage: run-measured [--sample] [--stdout FILE] -- COMMAND [ARG...]
//
// Prints "seconds S": the wall time from just before the fork to the end of the wait, so the process's start
// and exit are counted as they are for cp or cat. With --stdout the child writes its standard output to FILE
// (created or truncated by the child, inside the timed span), as `cat IN > FILE` would.
//
// With --sample, this process reads /proc/PID/status of the child every 50 microseconds while it runs and
// prints the largest RssAnon seen ("peak_anon_kib"; the kernel keeps no peak of anonymous memory, so it is
// sampled: a rise that lasts less than one sample interval can be missed), the first RssAnon read after the
// child has replaced itself with COMMAND ("first_anon_kib"), and the last VmHWM read ("peak_rss_kib": the
// kernel's own peak of resident memory, anonymous and file pages together). Sampling costs the child time
// on a shared core, so timed rounds and sampled rounds are run apart.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

struct Status {
    bool read = false;
    bool exec_done = false;  // the process no longer shows this program's name
    long anon_kib = -1, hwm_kib = -1;
};

Status read_status(pid_t pid, const char *own_name) {
    Status s;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    FILE *f = fopen(path, "r");
    if (!f) return s;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        char name[64];
        long kib;
        if (sscanf(line, "Name: %63s", name) == 1) s.exec_done = strcmp(name, own_name) != 0;
        if (sscanf(line, "RssAnon: %ld kB", &kib) == 1) s.anon_kib = kib;
        if (sscanf(line, "VmHWM: %ld kB", &kib) == 1) s.hwm_kib = kib;
    }
    fclose(f);
    s.read = s.anon_kib >= 0;
    return s;
}

}  // namespace

int main(int argc, char **argv) {
    bool sample = false;
    const char *out = nullptr;
    int i = 1;
    for (; i < argc; i++) {
        if (strcmp(argv[i], "--sample") == 0) {
            sample = true;
        } else if (strcmp(argv[i], "--stdout") == 0 && i + 1 < argc) {
            out = argv[++i];
        } else if (strcmp(argv[i], "--") == 0) {
            i++;
            break;
        } else {
            break;
        }
    }
    if (i >= argc) {
        fprintf(stderr, "usage: run-measured [--sample] [--stdout FILE] -- COMMAND [ARG...]\n");
        return 2;
    }
    // The name /proc shows for this program, up to the 15 characters the kernel keeps.
    std::string own = argv[0];
    own = own.substr(own.rfind('/') + 1).substr(0, 15);

    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return 1;
    }
    if (pid == 0) {
        if (out) {
            int fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd < 0 || dup2(fd, 1) < 0) _exit(126);
            close(fd);
        }
        execvp(argv[i], argv + i);
        perror(argv[i]);
        _exit(127);
    }

    long first_anon = -1, peak_anon = -1, hwm = -1;
    int status = 0;
    for (;;) {
        if (sample) {
            Status s = read_status(pid, own.c_str());
            if (s.read && s.exec_done) {
                if (first_anon < 0) first_anon = s.anon_kib;
                if (s.anon_kib > peak_anon) peak_anon = s.anon_kib;
                if (s.hwm_kib > hwm) hwm = s.hwm_kib;
            }
            pid_t done = waitpid(pid, &status, WNOHANG);
            if (done == pid) break;
            struct timespec pause = {0, 50000};
            nanosleep(&pause, nullptr);
        } else {
            if (waitpid(pid, &status, 0) == pid) break;
            if (errno != EINTR) break;
        }
    }
    auto end = std::chrono::steady_clock::now();

    printf("seconds %.6f\n", std::chrono::duration<double>(end - start).count());
    if (sample) {
        printf("first_anon_kib %ld\n", first_anon);
        printf("peak_anon_kib %ld\n", peak_anon);
        printf("peak_rss_kib %ld\n", hwm);
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
