// The console's key mode: descriptor 0 without line buffering and without the terminal's own echo, one byte
// a read.
#pragma once

#include <termios.h>

// Sets descriptor 0 to mode with the key settings applied (mode is usually its settings as read just before).
void set_key_mode(struct termios mode);

// Holds descriptor 0 in the key mode while it lives, for a dialogue that reads many keys: a key that arrives
// between two reads (an answer sent at once reaches a serial line a byte at a time) is then not echoed by the
// terminal as well as by the dialogue. Nothing to do when descriptor 0 is not a terminal.
class ConsoleKeyMode {
   public:
    ConsoleKeyMode();
    ~ConsoleKeyMode();
    ConsoleKeyMode(const ConsoleKeyMode &) = delete;
    ConsoleKeyMode &operator=(const ConsoleKeyMode &) = delete;

   private:
    bool terminal_ = false;
    struct termios saved_ = {};
};
