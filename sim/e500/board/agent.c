// boardsim-agent PORT: runs the simulator's commands on the e500 board (`boardsim exec`), one at a time, on a
// virtio port the host connects to. Every message either way is a frame: one type byte, a 4-byte big-endian
// length, then that many bytes.
//   host to board: P  a host program for the board: its name, a NUL, its bytes (/usr/local/bin/NAME, 0755)
//                  R  run: a flags byte (1: on a terminal of its own), the command's words each ended by a
//                     NUL, an empty word, then the environment's NAME=VALUE words each ended by a NUL
//                  I  bytes for the command's standard input; an empty one closes it
//                  W  the terminal's size: rows and columns, two big-endian 16-bit numbers
//   board to host: O  standard output (on a terminal: all its output), E  standard error,
//                  X  the end: "exit N", "signal N" or "error TEXT"
// The host going away (closing its socket) kills what the command started.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#define PROGRAM_DIR "/usr/local/bin"
#define MAX_FRAME (64u << 20)

static int port = -1;

struct frame {
    char type;
    uint32_t len;
    char *data;
};

// Bytes from the port that do not make a whole frame yet.
static char *inbuf;
static size_t inlen, incap;

static int write_all(int fd, const void *buf, size_t len) {
    const char *p = buf;
    while (len > 0) {
        ssize_t n = write(fd, p, len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            // A port whose host has gone would take the bytes only once someone connects again.
            struct pollfd w = {fd, POLLOUT, 0};
            if (poll(&w, 1, 1000) > 0 && (w.revents & (POLLHUP | POLLERR)) && !(w.revents & POLLOUT))
                return -1;
            continue;
        }
        if (n <= 0) return -1;
        p += n;
        len -= (size_t)n;
    }
    return 0;
}

static void send_frame(char type, const void *data, size_t len) {
    unsigned char head[5] = {(unsigned char)type, (unsigned char)(len >> 24), (unsigned char)(len >> 16),
                             (unsigned char)(len >> 8), (unsigned char)len};
    if (write_all(port, head, sizeof head) == 0 && len > 0) write_all(port, data, len);
}

static void send_end(const char *text) { send_frame('X', text, strlen(text)); }

// Reads what the port has into inbuf: 1 when something came, 0 for nothing now, -1 when the host is gone.
static int fill(void) {
    if (incap - inlen < 65536) {
        size_t cap = incap ? incap * 2 : 131072;
        char *grown = realloc(inbuf, cap);
        if (!grown) return -1;
        inbuf = grown;
        incap = cap;
    }
    ssize_t n = read(port, inbuf + inlen, incap - inlen);
    if (n > 0) {
        inlen += (size_t)n;
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

// The next whole frame of inbuf, if there is one; the caller drops it with drop().
static int next_frame(struct frame *f) {
    if (inlen < 5) return 0;
    const unsigned char *h = (const unsigned char *)inbuf;
    uint32_t len = (uint32_t)h[1] << 24 | (uint32_t)h[2] << 16 | (uint32_t)h[3] << 8 | h[4];
    if (len > MAX_FRAME) return -1;
    if (inlen < 5 + (size_t)len) {
        if (incap < 5 + (size_t)len) {
            char *grown = realloc(inbuf, 5 + (size_t)len);
            if (!grown) return -1;
            inbuf = grown;
            incap = 5 + (size_t)len;
        }
        return 0;
    }
    f->type = inbuf[0];
    f->len = len;
    f->data = inbuf + 5;
    return 1;
}

static void drop(const struct frame *f) {
    size_t used = 5 + (size_t)f->len;
    memmove(inbuf, inbuf + used, inlen - used);
    inlen -= used;
}

// Waits until the host has connected and something arrived. A port nobody is connected to reports POLLHUP
// (and POLLIN, a read there returning 0 at once); it sends SIGIO when someone connects, which is waited for
// (the port is looked at again every minute anyway). An idle board wakes no more often than that: every
// wake-up costs the emulator a good deal.
static void wait_for_host(void) {
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    for (;;) {
        struct pollfd p = {port, POLLIN, 0};
        int r = poll(&p, 1, 60000);
        if (r > 0 && (p.revents & POLLHUP)) {
            struct timespec minute = {60, 0};
            sigtimedwait(&io, NULL, &minute);
            continue;
        }
        if (r > 0 && (p.revents & POLLIN)) return;
    }
}

static void save_program(const struct frame *f) {
    const char *name = memchr(f->data, 0, f->len) ? f->data : NULL;
    if (!name || !*name || strchr(name, '/')) return;
    size_t skip = strlen(name) + 1;
    char path[512];
    snprintf(path, sizeof path, "%s/%s", PROGRAM_DIR, name);
    mkdir(PROGRAM_DIR, 0755);
    unlink(path);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    if (fd < 0) return;
    write_all(fd, f->data + skip, f->len - skip);
    close(fd);
}

struct session {
    pid_t pid;
    int in, out, err;  // our ends of the command's streams; on a terminal in and out are its master
    int tty;
    char *pending;     // input the command has not taken yet
    size_t pending_len;
    int close_in;      // the host's input has ended
};

static void close_fd(int *fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

static int start(struct session *s, const struct frame *f, char *why, size_t why_len) {
    int tty = f->len > 0 && (f->data[0] & 1);
    char *words = f->data + 1, *end = f->data + f->len;
    char *argv[256], *env[256];
    int argc = 0, envc = 0, in_env = 0;
    for (char *p = words; p < end;) {
        char *z = memchr(p, 0, (size_t)(end - p));
        if (!z) break;
        if (!in_env && z == p) {
            in_env = 1;
        } else if (!in_env && argc < 255) {
            argv[argc++] = p;
        } else if (in_env && envc < 255) {
            env[envc++] = p;
        }
        p = z + 1;
    }
    argv[argc] = NULL;
    env[envc] = NULL;
    if (argc == 0) {
        snprintf(why, why_len, "error no command");
        return -1;
    }
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1}, master = -1;
    const char *slave = NULL;
    if (tty) {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || !(slave = ptsname(master))) {
            snprintf(why, why_len, "error no terminal for the command: %s", strerror(errno));
            if (master >= 0) close(master);
            return -1;
        }
    } else if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) {
        snprintf(why, why_len, "error %s", strerror(errno));
        return -1;
    }
    pid_t pid = fork();
    if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        for (int sig = 1; sig < NSIG; sig++) signal(sig, SIG_DFL);
        setsid();
        if (tty) {
            int fd = open(slave, O_RDWR);
            if (fd < 0) _exit(126);
            ioctl(fd, TIOCSCTTY, 0);
            for (int i = 0; i < 3; i++) dup2(fd, i);
        } else {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
        }
        if (chdir("/") != 0) _exit(126);
        umask(022);
        for (char **e = env; *e; e++) putenv(*e);
        execvp(argv[0], argv);
        fprintf(stderr, "%s: %s\n", argv[0], strerror(errno));
        _exit(errno == ENOENT ? 127 : 126);
    }
    memset(s, 0, sizeof *s);
    s->pid = pid;
    s->tty = tty;
    if (tty) {
        s->in = s->out = master;
        s->err = -1;
    } else {
        close(in[0]);
        close(out[1]);
        close(err[1]);
        s->in = in[1];
        s->out = out[0];
        s->err = err[0];
        fcntl(s->in, F_SETFL, O_NONBLOCK);
    }
    if (pid < 0) {
        snprintf(why, why_len, "error %s", strerror(errno));
        return -1;
    }
    return 0;
}

static void give_input(struct session *s) {
    while (s->pending_len > 0 && s->in >= 0) {
        ssize_t n = write(s->in, s->pending, s->pending_len);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {  // the command closed its input
            s->pending_len = 0;
            break;
        }
        memmove(s->pending, s->pending + n, s->pending_len - (size_t)n);
        s->pending_len -= (size_t)n;
    }
    if (s->pending_len == 0 && s->close_in && !s->tty) close_fd(&s->in);
}

static void add_input(struct session *s, const char *data, size_t len) {
    char *grown = realloc(s->pending, s->pending_len + len);
    if (!grown) return;
    s->pending = grown;
    memcpy(s->pending + s->pending_len, data, len);
    s->pending_len += len;
}

// The frames of inbuf for the running command: its input, the end of it, its terminal's size.
static void take_frames(struct session *s) {
    struct frame f;
    while (next_frame(&f) == 1) {
        if (f.type == 'I' && f.len == 0) {
            s->close_in = 1;
        } else if (f.type == 'I') {
            add_input(s, f.data, f.len);
        } else if (f.type == 'W' && f.len == 4 && s->tty) {
            struct winsize ws = {0};
            ws.ws_row = (unsigned short)((unsigned char)f.data[0] << 8 | (unsigned char)f.data[1]);
            ws.ws_col = (unsigned short)((unsigned char)f.data[2] << 8 | (unsigned char)f.data[3]);
            ioctl(s->out, TIOCSWINSZ, &ws);
        }
        drop(&f);
    }
    give_input(s);
}

// Relays between the host and the command until it has ended; 0, or -1 when the host went away.
static int relay(struct session *s) {
    int status = 0, exited = 0, host_gone = 0;
    char buf[65536];
    // What the host sent right behind the run frame came in the same read: the command's first input, or
    // all of it and its end.
    take_frames(s);
    while (!exited || s->out >= 0 || s->err >= 0) {
        struct pollfd p[4];
        int n = 0, at_port = -1, at_out = -1, at_err = -1, at_in = -1;
        if (!host_gone) p[at_port = n++] = (struct pollfd){port, POLLIN, 0};
        if (s->out >= 0) p[at_out = n++] = (struct pollfd){s->out, POLLIN, 0};
        if (s->err >= 0) p[at_err = n++] = (struct pollfd){s->err, POLLIN, 0};
        if (!s->tty && s->in >= 0 && s->pending_len > 0) p[at_in = n++] = (struct pollfd){s->in, POLLOUT, 0};
        int r = poll(p, (nfds_t)n, exited ? 100 : 200);
        if (r < 0 && errno != EINTR) break;
        if (at_port >= 0 && p[at_port].revents) {
            int got = (p[at_port].revents & POLLIN) ? fill() : -1;
            if (got < 0) {
                host_gone = 1;
                kill(-s->pid, SIGKILL);
                kill(s->pid, SIGKILL);
            }
            take_frames(s);
        }
        if (at_in >= 0 && p[at_in].revents) give_input(s);
        int *streams[2] = {&s->out, &s->err};
        int at[2] = {at_out, at_err};
        for (int i = 0; i < 2; i++) {
            if (at[i] < 0 || !p[at[i]].revents) continue;
            ssize_t got = read(*streams[i], buf, sizeof buf);
            if (got > 0) {
                if (!host_gone) send_frame(i == 0 ? 'O' : 'E', buf, (size_t)got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                if (s->tty) s->in = -1;
                close_fd(streams[i]);
            }
        }
        if (!exited && waitpid(s->pid, &status, WNOHANG) == s->pid) {
            exited = 1;
            if (s->tty && s->out >= 0) {
                // The terminal's last output is read before its master closes (no more writers now).
                int flags = fcntl(s->out, F_GETFL);
                fcntl(s->out, F_SETFL, flags | O_NONBLOCK);
                ssize_t got;
                while ((got = read(s->out, buf, sizeof buf)) > 0)
                    if (!host_gone) send_frame('O', buf, (size_t)got);
                close_fd(&s->out);
                s->in = -1;
            }
        }
    }
    if (!exited) waitpid(s->pid, &status, 0);
    if (!s->tty) close_fd(&s->in);
    close_fd(&s->out);
    close_fd(&s->err);
    free(s->pending);
    s->pending = NULL;
    if (host_gone) return -1;
    sync();  // what the command wrote reaches the host's files before the host hears it ended
    char end[32];
    if (WIFSIGNALED(status))
        snprintf(end, sizeof end, "signal %d", WTERMSIG(status));
    else
        snprintf(end, sizeof end, "exit %d", WEXITSTATUS(status));
    send_end(end);
    return 0;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: boardsim-agent PORT\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    sigset_t io;
    sigemptyset(&io);
    sigaddset(&io, SIGIO);
    sigprocmask(SIG_BLOCK, &io, NULL);
    port = open(argv[1], O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (port < 0) {
        perror(argv[1]);
        return 1;
    }
    fcntl(port, F_SETOWN, getpid());
    fcntl(port, F_SETFL, O_NONBLOCK | O_ASYNC);
    for (;;) {
        wait_for_host();
        if (fill() < 0) {
            inlen = 0;
            continue;
        }
        struct frame f;
        int r;
        while ((r = next_frame(&f)) == 1) {
            if (f.type == 'P') {
                save_program(&f);
                drop(&f);
                continue;
            }
            if (f.type != 'R') {
                drop(&f);
                continue;
            }
            struct session s;
            char why[256];
            int started = start(&s, &f, why, sizeof why);
            drop(&f);
            if (started != 0) {
                send_end(why);
                continue;
            }
            if (relay(&s) < 0) inlen = 0;  // the host went away: what it sent is void
        }
        if (r < 0) inlen = 0;
    }
}
