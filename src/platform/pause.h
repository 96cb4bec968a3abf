// The fixed waits of the board's dialogues and retries, in one place so unit tests can replace them at link
// time and run in virtual time.
#pragma once

// Like sleep(3): returns early, with the seconds left, when a signal (the interrupt key) arrives.
unsigned pause_seconds(unsigned seconds);

// Like usleep(3) for waits under a second.
void pause_microseconds(unsigned microseconds);
