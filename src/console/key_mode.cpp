// The console's key mode, apart from the key primitives, so that a program with primitives of its own (a fuzz
// target, a test) can link the line editor without them.
#include "console/key_mode.h"

void set_key_mode(struct termios mode) {
    mode.c_lflag &= ~tcflag_t(ICANON | ECHO);
    mode.c_cc[VTIME] = 0;
    mode.c_cc[VMIN] = 1;
    tcsetattr(0, TCSANOW, &mode);
}

ConsoleKeyMode::ConsoleKeyMode() {
    terminal_ = tcgetattr(0, &saved_) == 0;
    if (terminal_) set_key_mode(saved_);
}

ConsoleKeyMode::~ConsoleKeyMode() {
    if (terminal_) tcsetattr(0, TCSANOW, &saved_);
}
