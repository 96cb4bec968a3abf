// The line editor's key stream (get_user_input): the buffer size (first byte) and the keys in, the line and
// its echo out. uartGetC and uartPutC are replaced at link time: keys come from the input, then Enter until
// the line ends, and the echo drives a model terminal (a row of columns and a cursor). After every key the
// terminal's row must show exactly the line, blanked after its end, the buffer must hold a terminated line
// with zeros after it, and no backspace may go left of column 0.
#include <cstring>
#include <memory>
#include <string>

#include "console/line_editor.h"
#include "console/uart.h"
#include "support/fuzz_support.h"

namespace {

const uint8_t *keys;
size_t keys_left;
size_t enters_fed;
unsigned char last_key;

char *line;
size_t line_size;

std::string row;
size_t column;
bool ended;

void check_line() {
    size_t len = strnlen(line, line_size);
    if (line_size > 0 && len == line_size) fuzz_fail("the buffer holds no terminating zero");
    for (size_t i = len; i < line_size; i++)
        if (line[i] != 0) fuzz_fail("a byte after the end of the line is not zero");
    if (ended) return;
    if (column > len) fuzz_fail("the terminal's cursor is beyond the end of the line");
    if (row.compare(0, len, line, len) != 0 || row.size() < len)
        fuzz_fail("the terminal does not show the line");
    for (size_t i = len; i < row.size(); i++)
        if (row[i] != ' ') fuzz_fail("the terminal shows characters after the end of the line");
}

}  // namespace

unsigned char uartGetC() {
    check_line();
    if (keys_left > 0) {
        keys_left--;
        last_key = *keys++;
    } else {
        // An escape sequence left open takes one more key before Enter counts.
        if (++enters_fed > 3) fuzz_fail("Enter does not end the line");
        last_key = '\r';
    }
    return last_key;
}

void uartPutC(int c) {
    unsigned char b = static_cast<unsigned char>(c);
    if (ended) fuzz_fail("echo after the line ended");
    if (b == 8) {
        if (column == 0) fuzz_fail("a backspace left of column 0");
        column--;
    } else if (b == '\n') {
        ended = true;
    } else if (b != 7) {
        if (column < row.size())
            row[column] = char(b);
        else
            row.push_back(char(b));
        column++;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    line_size = data[0] % 132;
    keys = data + 1;
    keys_left = size - 1;
    enters_fed = 0;
    row.clear();
    column = 0;
    ended = false;
    std::unique_ptr<char[]> buf(new char[line_size]);
    memset(buf.get(), 'x', line_size);
    line = buf.get();

    char *result = get_user_input(line, line_size);
    if (result != line) fuzz_fail("the result is not the caller's buffer");
    if (!ended) fuzz_fail("the line ended without a newline echoed");
    ended = false;  // for the buffer checks alone
    bool entered = last_key == '\r' || last_key == '\n';
    if (entered) {
        // The line as it stood when Enter came: the row still shows it, the cursor anywhere in it.
        size_t len = strnlen(line, line_size);
        if (row.compare(0, len, line, len) != 0) fuzz_fail("the entered line is not what the terminal shows");
    } else if (last_key == 3) {
        if (line_size > 0 && line[0] != 0) fuzz_fail("a break hands back typed text");
    } else {
        fuzz_fail("the line ended on a key that ends no line");
    }
    ended = true;
    check_line();
    return 0;
}
