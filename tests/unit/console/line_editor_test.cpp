// The line editor driven through the real console primitives: keys come from a pipe on descriptor 0, the
// echo is caught from descriptor 1.
#include "console/line_editor.h"

#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "console_fixture.h"
#include "support/descriptors.h"

namespace {

// One editing session: the bytes typed, the buffer size given to the editor, the line it must
// leave and the exact bytes it must echo, cursor movements included.
struct EditRow {
    const char *name;
    std::string keys;
    // Counts the terminating NUL, so a row with size 4 keeps three characters and answers the
    // fourth with a bell.
    size_t size;
    std::string line;
    std::string echo;
};

// One bell for each of the 20 bytes in the counted string of the control-byte row. It must be
// defined above edit_rows, whose initializer copies it.
const std::string bells_for_other_controls = std::string(20, '\a');

// The echo pins how the screen is repainted. In the first row X goes in after "a": the editor
// prints X and the tail "bc", then two backspaces bring the cursor back to just behind X. A
// deletion prints the shifted tail and a space over the cell left free, then steps back.
const EditRow edit_rows[] = {
    {"insert before the cursor", "abc\x02\x02X\r", 128, "aXbc", "abc\b\bXbc\b\b\n"},
    {"backspace in the middle", "abcd\x02\x02\b\r", 128, "acd", "abcd\b\b\bcd \b\b\b\n"},
    {"delete under the cursor", "abcd\x01\x06\x04\r", 128, "acd", "abcd\b\b\b\bacd \b\b\b\n"},
    {"DEL deletes like backspace", "ab\x7f\r", 128, "a", "ab\b \b\n"},
    {"enter in the middle keeps the whole line", "abc\x01\x06\r", 128, "abc", "abc\b\b\ba\n"},
    {"line feed ends the line", "xy\n", 128, "xy", "xy\n"},
    {"moves and deletes past the ends are silent",
     "\x01\x02\b\x04"
     "a\x06\x04\r",
     128, "a", "a\n"},
    {"ctrl-a from the end", "abc\x01Z\r", 128, "Zabc", "abc\b\b\bZabc\b\b\b\n"},
    {"right arrow", "ab\x01\x1b[CX\r", 128, "aXb", "ab\b\baXb\b\n"},
    {"left arrow", "ab\x1b[DX\r", 128, "aXb", "ab\bXb\b\n"},
    {"modified right arrow", "ab\x01\x1b[1;5CX\r", 128, "aXb", "ab\b\baXb\b\n"},
    {"up arrow does nothing", "ab\x1b[AX\r", 128, "abX", "abX\n"},
    {"delete key does nothing", "ab\x1b[3~\r", 128, "ab", "ab\n"},
    {"escape inside a sequence is dropped", "\x1b[\x1b[\r", 128, "[", "[\n"},
    {"escape then a letter inserts it", "\x1bx\r", 128, "x", "x\n"},
    {"escape then DEL deletes", "ab\x1b\x7f\r", 128, "a", "ab\b \b\n"},
    {"escape escape starts a new sequence", "ab\x01\x1b\x1b[C\r", 128, "ab", "ab\b\ba\n"},
    {"enter inside a sequence is dropped", "\x1b[\rab\r", 128, "ab", "ab\n"},
    {"bytes from 128 up are characters", "\x80\xff\r", 128, "\x80\xff", "\x80\xff\n"},
    {"tab rings the bell", "a\tb\r", 128, "ab", "a\ab\n"},
    {"other control bytes ring the bell",
     std::string("\0\x05\x07\x0b\x0c\x0e\x0f\x10\x11\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1c\x1d", 20) +
         "\x1e\x1fq\r",
     128, "q", bells_for_other_controls + "\a\aq\n"},
    {"a 128-byte buffer holds 127 characters", std::string(128, 'a') + "\r", 128, std::string(127, 'a'),
     std::string(127, 'a') + "\a\n"},
    {"a full line still edits", "abcd\x02\x7fZ\r", 4, "aZc", "abc\a\b\bc \b\bZc\b\n"},
    {"the MAC address buffer takes 17 characters", "00:11:22:33:44:556\r", 18, "00:11:22:33:44:55",
     "00:11:22:33:44:55\a\n"},
    {"a one-byte buffer takes nothing", "ab\r", 1, "", "\a\a\n"},
    {"a break empties the line", "abc\x02\x03", 128, "", "abc\b <break>\n"},
    {"a break on an empty line", "\x03", 128, "", " <break>\n"},
};

TEST(LineEditor, KeyMap) {
    for (const auto &row : edit_rows) {
        SCOPED_TRACE(row.name);
        // Eight guard bytes follow the part the editor is told about, and the Z fill shows both a
        // byte it failed to clear and a write past the size.
        std::vector<char> buf(row.size + 8, 'Z');
        std::string echo;
        char *result;
        {
            // echo() puts the real descriptors back before it returns, so failures reported below
            // reach the test's own output.
            Console console(row.keys);
            result = get_user_input(buf.data(), row.size);
            echo = console.echo();
        }
        EXPECT_EQ(result, buf.data());
        EXPECT_EQ(std::string(buf.data()), row.line);
        EXPECT_EQ(echo, row.echo);
        // The whole buffer, and nothing past it, is the editor's.
        for (size_t i = row.line.size(); i < row.size; i++) ASSERT_EQ(buf[i], 0) << "byte " << i;
        for (size_t i = row.size; i < buf.size(); i++) ASSERT_EQ(buf[i], 'Z') << "byte " << i;
    }
}

// With no room even for a terminator, both letters ring the bell, Enter still ends the line and
// the same pointer comes back.
TEST(LineEditor, ZeroSizeBufferIsLeftAlone) {
    char sentinel = 'Z';
    Console console("ab\r");
    EXPECT_EQ(get_user_input(&sentinel, 0), &sentinel);
    EXPECT_EQ(console.echo(), "\a\a\n");
    EXPECT_EQ(sentinel, 'Z');
}

// The line feed is not swallowed after a carriage return: the second call reads it as an empty
// line, and the third call overwrites that with "next". Hence the two newlines in a row in the
// echo.
TEST(LineEditor, CarriageReturnLineFeedEndsTwoLines) {
    char first[16], second[16];
    Console console("ok\r\nnext\r");
    get_user_input(first, sizeof first);
    get_user_input(second, sizeof second);
    get_user_input(second, sizeof second);
    EXPECT_STREQ(first, "ok");
    EXPECT_STREQ(second, "next");
    EXPECT_EQ(console.echo(), "ok\n\nnext\n");
}

// Enter alone must leave all eight bytes zero, not just the first.
TEST(LineEditor, ReadingStartsWithAnEmptyBuffer) {
    char buf[8];
    memset(buf, 'x', sizeof buf);
    Console console("\r");
    get_user_input(buf, sizeof buf);
    for (char c : buf) EXPECT_EQ(c, 0);
}

// A terminal as the operator sees it: one line of cells and a cursor.
struct Terminal {
    std::string cells;
    size_t cursor = 0;
    bool ended = false;
    size_t cursor_at_end = 0;

    // Backspace only moves the cursor and erases nothing, as on a real terminal. "ab\b \b"
    // therefore leaves the cells "a " with the cursor at 1.
    void feed(const std::string &bytes) {
        for (unsigned char c : bytes) {
            if (ended) {
                ADD_FAILURE() << "output after the newline";
                return;
            }
            if (c == '\b') {
                if (cursor > 0) cursor--;
            } else if (c == '\a') {
            } else if (c == '\n') {
                ended = true;
                cursor_at_end = cursor;
            } else {
                // The cursor grows only together with a printed cell, so it never passes the end
                // of cells and the index below stays in range.
                if (cursor == cells.size())
                    cells.push_back(static_cast<char>(c));
                else
                    cells[cursor] = static_cast<char>(c);
                cursor++;
            }
        }
    }
};

// Keys an operator might press, escape sequences as a whole and any single byte except the ones that end
// the line; '#' is kept out, it marks the editing cursor at the end.
std::string random_key(std::mt19937 &rng) {
    // The last two are unfinished on purpose: the key drawn next is then read as part of the
    // sequence.
    static const char *const sequences[] = {"\x1b[C",  "\x1b[D", "\x1b[A", "\x1b[1;5C",
                                            "\x1b[3~", "\x1b",   "\x1b["};
    static const char editing[] = {1, 2, 4, 6, 8, 127};
    switch (rng() % 4) {
    case 0:
        return sequences[rng() % (sizeof sequences / sizeof sequences[0])];
    case 1:
        return std::string(1, editing[rng() % sizeof editing]);
    case 2:
        return std::string(1, static_cast<char>('a' + rng() % 26));
    default:
        for (;;) {
            unsigned char c = static_cast<unsigned char>(rng() % 256);
            // 3 would break off the line and the two line ends would finish it before the marker
            // is typed, so these draws are repeated.
            if (c != 3 && c != '\n' && c != '\r' && c != '#') return std::string(1, static_cast<char>(c));
        }
    }
}

TEST(LineEditor, TerminalShowsTheBufferAndStandsOnTheCursor) {
    // The fixed seed and plain remainders give the same keys on every run, so a failing round can
    // be repeated.
    std::mt19937 rng(20261218);
    for (int round = 0; round < 400; round++) {
        // Sizes of 1 to 24 against up to 59 keys make many lines run full, and size 1 has room for
        // no character at all.
        size_t size = 1 + rng() % 24;
        std::string keys;
        int count = static_cast<int>(rng() % 60);
        for (int k = 0; k < count; k++) keys += random_key(rng);
        // Ctrl-X closes any open escape sequence (and rings the bell), then the marker lands at the cursor.
        keys += "\x18#\r";
        SCOPED_TRACE("round " + std::to_string(round) + ", size " + std::to_string(size));

        std::vector<char> buf(size);
        std::string echo;
        {
            Console console(keys);
            get_user_input(buf.data(), size);
            echo = console.echo();
        }
        // strnlen yields size when there is no NUL, which the next check turns into a failure
        // before the buffer is used as text.
        size_t len = strnlen(buf.data(), size);
        ASSERT_LT(len, size) << "buffer not terminated";
        for (size_t i = len; i < size; i++) ASSERT_EQ(buf[i], 0);

        Terminal term;
        term.feed(echo);
        ASSERT_TRUE(term.ended);
        std::string line(buf.data(), len);
        // Deletions leave blanks behind, so there may be more cells than characters, but never
        // fewer.
        ASSERT_GE(term.cells.size(), len);
        EXPECT_EQ(term.cells.substr(0, len), line);
        EXPECT_EQ(term.cells.find_first_not_of(' ', len), std::string::npos) << "stale text past the line";
        // A full line refuses the marker, and such a round checks the text only. Otherwise the
        // cursor must stand just behind it: for "a#b" the marker is at 1 and the cursor at 2.
        size_t marker = line.find('#');
        if (marker != std::string::npos) {
            EXPECT_EQ(term.cursor_at_end, marker + 1);
        }
    }
}

// A whole answer sent at once reaches a serial console a byte at a time, each while the editor may still
// be handling the one before it: on a terminal in its canonical, echoing mode, none may be echoed by the
// terminal as well as by the editor, and the mode is back once the line is read.
TEST(LineEditor, KeysArrivingWhileAKeyIsHandledAreEchoedOnce) {
    Pty pty;
    struct termios before = {};
    if (pty.slave < 0 || tcgetattr(pty.slave, &before) != 0) GTEST_SKIP() << "no pseudo-terminal here";
    before.c_lflag |= ICANON | ECHO;
    // Without output processing a newline reaches the master as a single byte, not as a carriage
    // return and line feed, so the echo can be compared directly.
    before.c_oflag &= ~tcflag_t(OPOST);
    tcsetattr(pty.slave, TCSANOW, &before);

    const std::string typed(1000, '9');
    int master = pty.master;
    std::thread typist([master, &typed, &pty] {
        // Keys sent before the editor has changed the mode would be echoed by the terminal itself
        // and spoil the comparison.
        pty.wait_for_key_mode();  // the editor waits for the first key
        for (char c : typed) {
            ssize_t n = write(master, &c, 1);
            (void)n;
            usleep(5);
        }
        ssize_t n = write(master, "\r", 1);
        (void)n;
    });
    // Room for all 1000 keys and the NUL, so no bell gets into the echo.
    std::vector<char> buf(1100);
    // Text still buffered from earlier output would otherwise be flushed into the terminal and
    // counted as echo.
    fflush(stdout);
    {
        Redirect in(pty.slave, 0);
        Redirect out(pty.slave, 1);
        get_user_input(buf.data(), buf.size());
        // The echo must leave the buffer while descriptor 1 still leads to the terminal.
        fflush(stdout);
    }
    // The thread uses typed and pty by reference, so it has to end before they go out of scope.
    typist.join();
    EXPECT_EQ(std::string(buf.data()), typed);

    std::string echo;
    // The slave is still open, so a blocking read would wait forever once the echo is drained; now
    // it returns -1 and ends the loop.
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    char chunk[4096];
    ssize_t got;
    usleep(50000);
    while ((got = read(master, chunk, sizeof chunk)) > 0) echo.append(chunk, size_t(got));
    // A key echoed by both the terminal and the editor would show as an extra 9.
    EXPECT_EQ(echo, typed + "\n");

    struct termios after = {};
    tcgetattr(pty.slave, &after);
    EXPECT_NE(after.c_lflag & ICANON, 0u);
    EXPECT_NE(after.c_lflag & ECHO, 0u);
}

}  // namespace
