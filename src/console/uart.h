// Console primitives: one key without echo, one byte out.
#pragma once

#include <termios.h>

unsigned char uartGetC();
void uartPutC(int c);

// Holds descriptor 0 in uartGetC's key mode (no line buffering, no echo) while it lives, for a dialogue that
// reads many keys: a key that arrives between two reads (an answer sent at once reaches a serial line a
// byte at a time) is then not echoed by the terminal as well as by the dialogue. Nothing to do when
// descriptor 0 is not a terminal.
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
