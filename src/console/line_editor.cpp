// The console's line editor: one line of at most size - 1 characters with cursor movement, insertion and
// deletion, echoed by the editor itself so that the terminal's cursor always stands on the editing cursor.
#include "console/line_editor.h"

#include <cstring>
#include <unistd.h>

#include "console/key_mode.h"
#include "console/uart.h"

namespace {

constexpr unsigned char KEY_CTRL_A = 1;
constexpr unsigned char KEY_CTRL_B = 2;
constexpr unsigned char KEY_CTRL_C = 3;
constexpr unsigned char KEY_CTRL_D = 4;
constexpr unsigned char KEY_CTRL_F = 6;
constexpr unsigned char KEY_BELL = 7;
constexpr unsigned char KEY_BS = 8;
constexpr unsigned char KEY_LF = 10;
constexpr unsigned char KEY_CR = 13;
constexpr unsigned char KEY_ESC = 27;
constexpr unsigned char KEY_DEL = 127;

enum class Escape { none, esc, esc_bracket };

struct Line {
    char *buf;
    size_t len = 0;     // characters in the line; buf[len] and everything after it is zero
    size_t cursor = 0;  // 0 .. len
    long free = 0;      // size minus the characters inserted; a character fits while it is above 1
    Escape escape = Escape::none;
    bool done = false;
};

void echo_text(const char *text, size_t count) {
    for (size_t i = 0; i < count; i++) uartPutC(static_cast<unsigned char>(text[i]));
}

void echo_backspaces(size_t count) {
    for (size_t i = 0; i < count; i++) uartPutC(KEY_BS);
}

// Removes the character at pos and redraws from there: the tail moves one column left and a space blanks
// the column the line no longer reaches; the backspaces bring the terminal's cursor back to pos.
void delete_at(Line &line, size_t pos) {
    memmove(line.buf + pos, line.buf + pos + 1, line.len - pos - 1);
    line.len--;
    line.buf[line.len] = 0;
    line.free++;
    size_t tail = line.len - pos;
    echo_text(line.buf + pos, tail);
    uartPutC(' ');
    echo_backspaces(tail + 1);
}

void insert_char(Line &line, unsigned char key) {
    if (line.free <= 1) {
        uartPutC(KEY_BELL);
        return;
    }
    size_t tail = line.len - line.cursor;
    memmove(line.buf + line.cursor + 1, line.buf + line.cursor, tail);
    line.buf[line.cursor] = static_cast<char>(key);
    line.len++;
    line.free--;
    echo_text(line.buf + line.cursor, tail + 1);
    echo_backspaces(tail);
    line.cursor++;
}

void handle_plain_key(Line &line, unsigned char key) {
    switch (key) {
    case KEY_CTRL_A:
        echo_backspaces(line.cursor);
        line.cursor = 0;
        break;
    case KEY_CTRL_B:
        if (line.cursor > 0) {
            uartPutC(KEY_BS);
            line.cursor--;
        }
        break;
    case KEY_CTRL_C:
        // A break gives the line up: the caller gets an empty line rather than half-typed text it cannot
        // tell from an entered one.
        echo_text(" <break>\n", 9);
        memset(line.buf, 0, line.len);
        line.len = 0;
        line.cursor = 0;
        line.done = true;
        break;
    case KEY_CTRL_D:
        if (line.cursor < line.len) delete_at(line, line.cursor);
        break;
    case KEY_CTRL_F:
        if (line.cursor < line.len) {
            uartPutC(static_cast<unsigned char>(line.buf[line.cursor]));
            line.cursor++;
        }
        break;
    case KEY_BS:
    case KEY_DEL:
        if (line.cursor > 0) {
            uartPutC(KEY_BS);
            line.cursor--;
            delete_at(line, line.cursor);
        }
        break;
    case KEY_LF:
    case KEY_CR:
        uartPutC('\n');
        line.done = true;
        break;
    case KEY_ESC:
        line.escape = Escape::esc;
        break;
    default:
        // 0 is also what an interrupted or empty read yields: a bell, and the editor waits on.
        if (key < 32)
            uartPutC(KEY_BELL);
        else
            insert_char(line, key);
        break;
    }
}

void handle_key(Line &line, unsigned char key) {
    switch (line.escape) {
    case Escape::esc:
        if (key == '[') {
            line.escape = Escape::esc_bracket;
            return;
        }
        line.escape = Escape::none;
        handle_plain_key(line, key);
        return;
    case Escape::esc_bracket:
        // Parameters of a control sequence ("ESC [ 1 ; 5 C") are skipped; its final byte decides.
        if ((key >= '0' && key <= '9') || key == ';') return;
        line.escape = Escape::none;
        if (key == 'C')
            handle_plain_key(line, KEY_CTRL_F);
        else if (key == 'D')
            handle_plain_key(line, KEY_CTRL_B);
        return;
    case Escape::none:
        handle_plain_key(line, key);
        return;
    }
}

}  // namespace

char *get_user_input(char *buf, size_t size) {
    memset(buf, 0, size);
    Line line;
    line.buf = buf;
    line.free = static_cast<long>(size);
    // The whole line in the key mode: the editor alone echoes, also what arrives while it handles a key.
    ConsoleKeyMode keys;
    while (!line.done) handle_key(line, uartGetC());
    return buf;
}

bool read_console_line(char *buf, size_t size) {
    size_t kept = 0;
    bool any = false;
    for (;;) {
        char c;
        ssize_t got = read(0, &c, 1);
        if (got <= 0) break;
        any = true;
        if (c == '\n') break;
        if (kept + 1 < size) buf[kept++] = c;
    }
    if (size > 0) buf[kept] = 0;
    return any;
}
