// The board's record of what it ran: stands in front of /bin/sh (command lines, `sh -c "LINE"`) and of
// tftp (the one program the board program starts without a shell, `exec tftp "ARG"...`), appends one line
// per start to the simulator's commands.log, then runs busybox's applet with the same arguments.
// Built once per applet (-DAPPLET="sh" or "tftp").
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#ifndef APPLET
#error "build with -DAPPLET=\"sh\" or -DAPPLET=\"tftp\""
#endif

#define BUSYBOX "/bin/busybox"
// A hard link to BOARD/run/commands.log, made by the simulator when it lays out the root filesystem.
#define COMMANDS_LOG "/var/log/boardsim/commands.log"

struct text {
    char *buf;
    size_t len, cap;
};

static void put(struct text *t, const char *s, size_t n) {
    if (t->len + n + 1 > t->cap) {
        size_t cap = t->cap ? t->cap : 256;
        while (t->len + n + 1 > cap) cap *= 2;
        char *grown = realloc(t->buf, cap);
        if (!grown) return;  // the record is lost, the command still runs
        t->buf = grown;
        t->cap = cap;
    }
    memcpy(t->buf + t->len, s, n);
    t->len += n;
    t->buf[t->len] = 0;
}

// One argument in double quotes, C-escaped, so that a line end inside it stays on the record's line.
static void put_quoted(struct text *t, const char *arg) {
    put(t, " \"", 2);
    for (const unsigned char *p = (const unsigned char *)arg; *p; p++) {
        char esc[8];
        switch (*p) {
        case '\\':
            put(t, "\\\\", 2);
            break;
        case '"':
            put(t, "\\\"", 2);
            break;
        case '\n':
            put(t, "\\n", 2);
            break;
        case '\t':
            put(t, "\\t", 2);
            break;
        case '\r':
            put(t, "\\r", 2);
            break;
        default:
            if (*p < 0x20 || *p >= 0x7f) {
                snprintf(esc, sizeof esc, "\\%03o", *p);
                put(t, esc, 4);
            } else {
                put(t, (const char *)p, 1);
            }
        }
    }
    put(t, "\"", 1);
}

static void record(int argc, char **argv) {
    struct text t = {0};
    int first;
    if (strcmp(APPLET, "sh") == 0) {
        // Only command lines: a shell started as a script's interpreter (the stand-ins are scripts) or
        // interactively is not something the board program asked for.
        if (argc < 3 || strcmp(argv[1], "-c") != 0) return;
        put(&t, "sh -c", 5);
        first = 2;
    } else {
        put(&t, "exec " APPLET, strlen("exec " APPLET));
        first = 1;
    }
    for (int i = first; i < argc; i++) put_quoted(&t, argv[i]);
    put(&t, "\n", 1);
    if (!t.buf) return;
    // No O_CREAT: outside the simulator's root (no link there) nothing is recorded.
    int fd = open(COMMANDS_LOG, O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        // One write per line, so lines of commands started side by side do not mix.
        ssize_t done = write(fd, t.buf, t.len);
        (void)done;
        close(fd);
    }
    free(t.buf);
}

int main(int argc, char **argv) {
    if (argc > 0) record(argc, argv);
    // busybox picks the applet by the name in argv[0]; a login shell's "-sh" keeps its dash.
    char *name = (argc > 0 && argv[0][0] == '-') ? "-" APPLET : APPLET;
    char **args = calloc((size_t)(argc > 0 ? argc : 1) + 1, sizeof *args);
    if (!args) {
        perror(APPLET);
        return 127;
    }
    args[0] = name;
    for (int i = 1; i < argc; i++) args[i] = argv[i];
    execv(BUSYBOX, args);
    perror(BUSYBOX);
    return 127;
}
