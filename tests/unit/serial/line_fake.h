// The serial line of the unit tests, linked instead of src/serial/line.cpp. The descriptor is always a
// real pty slave (the line switch needs a terminal); its bytes come either from the pty itself (real mode,
// for a real sender on the master) or from a scripted sender in virtual time, where every poll pause and
// every one-second wait advances a clock instead of sleeping.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace line_fake {

// One step of a scripted sender, run in order: bytes sent at once, a pause, or a wait until the receiver
// writes a given byte (counting only what it writes after the previous wait was met).
struct Step {
    enum Kind { send, pause, expect } kind;
    std::string bytes;
    uint64_t ms = 0;
};
inline Step send(std::string bytes) { return {Step::send, std::move(bytes), 0}; }
inline Step pause(uint64_t ms) { return {Step::pause, "", ms}; }
inline Step expect(unsigned char byte) { return {Step::expect, std::string(1, static_cast<char>(byte)), 0}; }

struct Written {
    uint64_t at_ms;
    unsigned char byte;
};

// The path serial_line_path() gives; never the host's own serial port.
void set_path(const std::string &path);

// Virtual time from 0, bytes from the script. A script that is still waiting after limit_ms of virtual
// time fails the test and the line hangs up, so no test can loop for ever.
void use_script(std::vector<Step> steps, uint64_t limit_ms = 30 * 60 * 1000);

// Real reads and writes on the descriptor, real 1 ms sleeps. After each byte written, the master's side is
// polled, which moves the byte out of the pty's pending buffer at once, as a UART would have sent it: a pty
// otherwise lets the tcflush of the switch back discard a final ACK its reader has not yet been given.
void use_real(int master_fd);

uint64_t now_ms();
const std::vector<Written> &written();
// The receiver's bytes as a string.
std::string written_bytes();
// The board's console is this same line. With console_fd the read end (non-blocking) of a pipe that the
// receiver's standard error was pointed at, what it writes there joins its protocol bytes in the order the
// two reached the line: line_transcript(). -1 to stop.
void console_on_line(int console_fd);
std::string line_transcript();

// True when every step of the script has run.
bool script_done();

// Called from the one-second waits (the platform pause stand-in): advances the virtual clock.
void advance_seconds(unsigned seconds);

}  // namespace line_fake
