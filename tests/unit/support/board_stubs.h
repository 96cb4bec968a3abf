// Link-time stand-ins for the command runner and the pauses, for unit tests of dialogues that run commands
// and wait: nothing is started, nothing sleeps, and every call is recorded in order.
#pragma once
#include <functional>
#include <string>
#include <vector>

// One entry per call, in call order: "sh -c LINE" for run_command, "exec ARG ARG..." for run_program,
// "pause N" for pause_seconds, "pause_us N" for pause_microseconds and "link" for mgmt_link_status.
extern std::vector<std::string> stub_calls;

// Called for each command with its argv ({"sh", "-c", LINE} for a shell line); its result is what the
// runner returns (default: 0, a command that ran). Lets a test make a command's effect, e.g. create a file.
extern std::function<int(const std::vector<std::string> &argv)> stub_command_action;

// Called for each pause with the seconds asked (microseconds for the short form); default: none.
extern std::function<void(unsigned amount)> stub_pause_action;

// The management link test, replaced too (recorded as "link"); its result is what this returns (default:
// 1, a link).
extern std::function<int()> stub_link_action;

// Clears the record and the actions.
void stub_reset();

// Only the entries that are commands ("sh -c ..." or "exec ..."), in order.
std::vector<std::string> stub_commands();
