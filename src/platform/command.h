// The one module that runs external commands.
#pragma once

// Hands a command line to "/bin/sh -c" and waits for it, with SIGINT and SIGQUIT ignored meanwhile (the
// command gets them, and the stop signals, at their defaults). Returns the wait status; negative only when
// the shell could not be started. The command's exit status is the caller's to ignore.
int run_command(const char *command_line);

// Runs a program with an argument list and no shell (for values typed by the operator), found through PATH
// when the name has no slash; waits like run_command. argv ends with nullptr; argv[0] is the program.
int run_program(const char *const argv[]);
