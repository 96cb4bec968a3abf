// The XMODEM-1K receiver (Xmodem1K) on a line that plays the input: the sender's bytes in, the received
// file and its byte count out. serial/line.cpp is replaced at link time: the line is /dev/null for
// init_serial's settings and first delivers the Enter key init_serial waits for. The sender starts when the
// receiver first writes (its 'C') and then sends the input's bytes one a millisecond, whatever the receiver
// answers, so a flush drops only what has arrived. The first two input bytes place one silence: after byte
// 8 * a of the rest, (b + 1) * 50 ms without a byte (up to 12.8 s, past every time-out of the receiver).
// When the input is over the line hangs up. The receiver's 1 ms polls and the line switch's pauses advance
// a virtual clock; nothing sleeps.
#include <cerrno>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "serial/line.h"
#include "serial/xmodem.h"
#include "support/board_stubs.h"
#include "support/fuzz_support.h"

namespace {

const uint8_t *stream;
size_t left;
bool enter_sent;
bool sending;
uint64_t now_ms;
uint64_t next_arrival_ms;
unsigned gap_after;
unsigned gap_ms;
unsigned sent;
uint64_t limit_ms;

void advance(uint64_t ms) {
    now_ms += ms;
    // The line hangs up after the last byte, and the receiver has no reason to wait a minute after that;
    // the wait for Enter after the transfer reads one stray byte a second, so each byte may add a second.
    if (now_ms > limit_ms) fuzz_fail("the receiver waits on after the line has hung up");
}

}  // namespace

const char *serial_line_path() { return "/dev/null"; }

ssize_t serial_read_byte(int, unsigned char *ch) {
    if (!enter_sent) {
        enter_sent = true;
        *ch = 13;
        return 1;
    }
    if (!sending || now_ms < next_arrival_ms) {
        if (left == 0 && sending) return 0;
        errno = EAGAIN;
        return -1;
    }
    if (left == 0) return 0;
    *ch = *stream++;
    left--;
    next_arrival_ms += 1;
    if (++sent == gap_after) next_arrival_ms += gap_ms;
    return 1;
}

ssize_t serial_write_byte(int, unsigned char) {
    if (!sending) {
        sending = true;
        next_arrival_ms = now_ms + 1;
    }
    return 1;
}

void serial_sleep_ms(unsigned milliseconds) { advance(milliseconds); }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = std::string(scratch_dir()) + "/received";
    // The receiver's trace ("EOT", "CAN", "All done") would fill the log: the fuzzer's own reports and the
    // guards write to descriptor 2 directly.
    static FILE *quiet = fopen("/dev/null", "w");
    stderr = quiet;
    if (size < 2) return 0;
    stub_calls.clear();
    stub_pause_action = [](unsigned seconds) { advance(uint64_t(seconds) * 1000u); };
    gap_after = data[0] * 8u;
    gap_ms = (data[1] + 1u) * 50u;
    stream = data + 2;
    left = size - 2;
    enter_sent = false;
    sending = false;
    now_ms = next_arrival_ms = 0;
    sent = 0;
    limit_ms = 1 + left + gap_ms + 60000 + left * 1000u;
    unlink(path.c_str());

    int total = Xmodem1K(path.c_str());
    if (total < 0) fuzz_fail("the receiver could not open its line or its file");
    if (size_t(total) > size - 2) fuzz_fail("more bytes received than the sender sent");
    struct stat st;
    if (total > 0 && (stat(path.c_str(), &st) != 0 || st.st_size != total))
        fuzz_fail("the file does not hold the byte count the receiver reports");
    return 0;
}
