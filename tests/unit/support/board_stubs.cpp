// Link-time stand-ins for platform/command.cpp, platform/pause.cpp and net/link.cpp: linked into a unit test
// binary instead of them, so no test can start /bin/sh (and with it reboot), wait in real time or depend on
// the host's network interfaces.
#include "support/board_stubs.h"

#include "net/mgmt.h"
#include "platform/command.h"
#include "platform/pause.h"

std::vector<std::string> stub_calls;
std::function<int(const std::vector<std::string> &)> stub_command_action;
std::function<void(unsigned)> stub_pause_action;
std::function<int()> stub_link_action;

void stub_reset() {
    stub_calls.clear();
    stub_command_action = nullptr;
    stub_pause_action = nullptr;
    stub_link_action = nullptr;
}

std::vector<std::string> stub_commands() {
    std::vector<std::string> out;
    for (const auto &c : stub_calls)
        if (c.rfind("sh -c ", 0) == 0 || c.rfind("exec ", 0) == 0) out.push_back(c);
    return out;
}

namespace {
int run(const std::vector<std::string> &argv, std::string entry) {
    stub_calls.push_back(std::move(entry));
    return stub_command_action ? stub_command_action(argv) : 0;
}
}  // namespace

int run_command(const char *command_line) {
    std::string line = command_line ? command_line : "";
    return run({"sh", "-c", line}, "sh -c " + line);
}

int run_program(const char *const argv[]) {
    if (!argv || !argv[0]) return -1;
    std::vector<std::string> args;
    std::string entry = "exec";
    for (const char *const *a = argv; *a; ++a) {
        args.emplace_back(*a);
        entry += " ";
        entry += *a;
    }
    return run(args, entry);
}

unsigned pause_seconds(unsigned seconds) {
    stub_calls.push_back("pause " + std::to_string(seconds));
    if (stub_pause_action) stub_pause_action(seconds);
    return 0;
}

void pause_microseconds(unsigned microseconds) {
    stub_calls.push_back("pause_us " + std::to_string(microseconds));
    if (stub_pause_action) stub_pause_action(microseconds);
}

int mgmt_link_status() {
    stub_calls.push_back("link");
    return stub_link_action ? stub_link_action() : 1;
}
