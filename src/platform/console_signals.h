// The console keys that raise signals besides the interrupt key: the quit key and the stop keys.
#pragma once

// The quit key (Ctrl-\), the stop key (Ctrl-Z) and the stops of a background terminal reader or writer
// (SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU): the board program ignores them from the start of the boot, so that
// no key at a prompt ends or stops it. Returns 0, or -1 when one of them could not be set.
int ignore_quit_and_stop_signals();

// An ignored signal stays ignored across exec: what the board program starts (a command, the application)
// gets these four back at their defaults first.
void default_quit_and_stop_signals();
