// Power-on to launch: the start-up order, the slot choice, the interrupt key and the board reset.
#pragma once
#include <cstdint>

extern volatile uint8_t sig_quit_raised;
extern uint8_t usb_boot_enabled;
extern uint8_t tried_alt_image;

int sig_init();
void sig_handler(int signal);
int which_image();
[[noreturn]] void board_reset();

// The whole start-up sequence; called by main, does not return.
[[noreturn]] void boot_main();
