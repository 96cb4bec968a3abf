// Link-time stand-in for src/serial/line.cpp (see line_fake.h).
#include "serial/line_fake.h"

#include <cerrno>
#include <deque>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include "serial/line.h"

namespace line_fake {
namespace {

std::string line_path = "/nonexistent/serial-line";
bool scripted = false;
std::deque<Step> script;
// Virtual time: in scripted mode it moves only through tick(), so a test's timeouts take no real
// time.
uint64_t clock_ms = 0;
uint64_t step_started = 0;  // when the front step of the script began
size_t expect_from = 0;     // index into writes from which the next expect looks
uint64_t limit = 0;
bool hung_up = false;
int master = -1;
std::deque<std::pair<uint64_t, unsigned char>> pending;  // bytes on the way to the receiver
std::vector<Written> writes;
int console = -1;
std::string transcript;  // protocol bytes and console text, as they went out

// Takes in what the console has been given since the last protocol byte.
void hear_console() {
    // Reads until the console has nothing more, so the descriptor must be non-blocking or at its
    // end; otherwise the loop would wait here.
    if (console < 0) return;
    char text[256];
    ssize_t n;
    while ((n = read(console, text, sizeof text)) > 0) transcript.append(text, static_cast<size_t>(n));
}

// Runs the steps that can run by now.
void run_script() {
    while (!script.empty()) {
        Step &s = script.front();
        if (s.kind == Step::send) {
            for (char c : s.bytes) pending.emplace_back(step_started, static_cast<unsigned char>(c));
        } else if (s.kind == Step::pause) {
            // The step start moves by the pause itself, not to the current clock. With a start of
            // 100, a pause of 50 and a clock of 170, the next step starts at 150, so late polling
            // does not stretch the script.
            if (clock_ms < step_started + s.ms) return;
            step_started += s.ms;
        } else {
            // Only the first byte of the step is looked for, among writes made no earlier than the
            // step's start. Other bytes are skipped, and moving expect_from past the match keeps
            // one written byte from satisfying two expects.
            size_t i = expect_from;
            while (i < writes.size() && !(writes[i].at_ms >= step_started &&
                                          writes[i].byte == static_cast<unsigned char>(s.bytes[0])))
                i++;
            if (i == writes.size()) return;
            step_started = writes[i].at_ms;
            expect_from = i + 1;
        }
        script.pop_front();
    }
}

void tick(uint64_t ms) {
    clock_ms += ms;
    if (!hung_up && !script.empty() && clock_ms > limit) {
        ADD_FAILURE() << "the scripted sender is still waiting after " << limit << " ms of virtual time, "
                      << script.size() << " steps left; the receiver wrote \"" << written_bytes() << "\"";
        // From here on reads return 0 as at end of file, and the flag keeps the failure from being
        // reported again.
        hung_up = true;
    }
}

}  // namespace

void set_path(const std::string &path) { line_path = path; }

// Resets the script, clock and records, but leaves the line path and the console descriptor as
// they were set.
void use_script(std::vector<Step> steps, uint64_t limit_ms) {
    scripted = true;
    script.assign(steps.begin(), steps.end());
    clock_ms = step_started = 0;
    expect_from = 0;
    limit = limit_ms;
    hung_up = false;
    pending.clear();
    writes.clear();
    transcript.clear();
}

void use_real(int master_fd) {
    scripted = false;
    master = master_fd;
    script.clear();
    pending.clear();
    writes.clear();
    clock_ms = 0;
}

uint64_t now_ms() { return clock_ms; }
const std::vector<Written> &written() { return writes; }
std::string written_bytes() {
    std::string s;
    for (const auto &w : writes) s += static_cast<char>(w.byte);
    return s;
}
bool script_done() { return script.empty(); }

void console_on_line(int console_fd) {
    console = console_fd;
    transcript.clear();
}

std::string line_transcript() {
    // Picks up console text written after the last protocol byte.
    hear_console();
    return transcript;
}

void advance_seconds(unsigned seconds) {
    if (scripted) tick(seconds * 1000ull);
}

}  // namespace line_fake

using namespace line_fake;

const char *serial_line_path() { return line_path.c_str(); }

ssize_t serial_read_byte(int fd, unsigned char *ch) {
    if (!scripted) return read(fd, ch, 1);
    if (hung_up) return 0;
    run_script();
    if (!pending.empty() && pending.front().first <= clock_ms) {
        *ch = pending.front().second;
        pending.pop_front();
        return 1;
    }
    // An empty line looks like a non-blocking read with no data. Reading does not advance the
    // clock, so a receiver that polls without sleeping would never reach the limit.
    errno = EAGAIN;
    return -1;
}

ssize_t serial_write_byte(int fd, unsigned char ch) {
    if (!scripted) {
        ssize_t done = write(fd, &ch, 1);
        struct pollfd p = {master, POLLIN, 0};
        poll(&p, 1, 0);
        return done;
    }
    // Console text already written must enter the transcript before this byte, or the order would
    // be lost.
    hear_console();
    transcript += static_cast<char>(ch);
    writes.push_back({clock_ms, ch});
    // Runs after the byte is recorded, so an expect can match it at once and the reply is ready
    // for the next read.
    run_script();
    return 1;
}

void serial_sleep_ms(unsigned milliseconds) {
    if (!scripted) {
        usleep(milliseconds * 1000u);
        return;
    }
    tick(milliseconds);
}
