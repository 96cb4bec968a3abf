// The rescue menu's keys on a pipe: the listing, the echo, unknown keys, the interrupt and leaving with E.
// Keys that start an operation are exercised on the simulated board.
#include "console/rescue.h"

#include <gtest/gtest.h>
#include <string>

#include "boot/sequence.h"
#include "console_fixture.h"

namespace {

// Expected once per run, after the entry message; an unknown key brings back only the prompt. It
// must stay defined before menu_rows, whose strings are built from it.
const std::string menu =
    "Please select one of the following options:\n"
    "\tT) Configure networking and tftp download an image\n"
    "\tX) Use xmodem 1K to serial download an image\n"
    "\tR) Reboot\n"
    "\tE) Exit\n";

struct MenuRow {
    const char *name;
    std::string keys;
    bool interrupted;  // sig_quit_raised already set when the menu starts
    std::string output;
};

// Each row's keys end with E or e, the key that makes the menu return. The row with a NUL key
// gives explicit lengths, 2 for the keys and 13 for the prompt, its echo and the newline, because
// a plain literal would stop at the NUL.
const MenuRow menu_rows[] = {
    {"E leaves the menu", "E", false, "Entering Rescue Mode.\n" + menu + "\nOption? : E\n"},
    {"lower case e leaves too", "e", false, "Entering Rescue Mode.\n" + menu + "\nOption? : e\n"},
    {"an unknown key is named in upper case and asked again", "zE", false,
     "Entering Rescue Mode.\n" + menu +
         "\nOption? : z\nunknown option \"Z\". Please try again\n"
         "\nOption? : E\n"},
    {"a digit and a control byte are unknown",
     "7\x01"
     "e",
     false,
     "Entering Rescue Mode.\n" + menu +
         "\nOption? : 7\nunknown option \"7\". Please try again\n"
         "\nOption? : \x01\nunknown option \"\x01\". Please try again\n"
         "\nOption? : e\n"},
    {"a read without a key asks again", std::string("\0E", 2), false,
     "Entering Rescue Mode.\n" + menu + std::string("\nOption? : \0\n", 13) + "\nOption? : E\n"},
    {"an interrupt discards the key it came with", "RE", true,
     "Entering Rescue Mode.\n" + menu + "\nOption? : R\n\nOption? : E\n"},
};

TEST(RescueMenu, Keys) {
    for (const auto &row : menu_rows) {
        SCOPED_TRACE(row.name);
        // The flag is set by hand instead of by a signal, so it is already up when the first key
        // is read. That R is echoed but must not start a reboot.
        sig_quit_raised = row.interrupted ? 1 : 0;
        int result;
        std::string output;
        {
            Console console(row.keys);
            result = run_rescue_mode();
            output = console.echo();
        }
        EXPECT_EQ(result, 1);
        EXPECT_EQ(output, row.output);
        // For the interrupted row this shows that the menu itself lowered the flag.
        EXPECT_EQ(sig_quit_raised, 0);
    }
}

}  // namespace
