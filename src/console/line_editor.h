// One edited line from the console.
#pragma once
#include <cstddef>

char *get_user_input(char *buf, size_t size);
