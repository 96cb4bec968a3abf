// Line editor (being written).
#include "console/line_editor.h"

#include <cstring>

char *get_user_input(char *buf, size_t size) {
    memset(buf, 0, size);
    return buf;
}
