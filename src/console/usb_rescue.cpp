// Rescue installation from the USB stick: lists the files in the stick's top directory, lets the operator
// pick one by number and hands it to the bundle installer.
#include "console/usb_rescue.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "boot/process_image.h"
#include "boot/sequence.h"
#include "console/line_editor.h"
#include "platform/board_paths.h"

namespace {

struct DirCloser {
    void operator()(DIR *d) const { closedir(d); }
};
using Dir = std::unique_ptr<DIR, DirCloser>;

// The working directory is the stick's while it is read and /tmp on every way out.
void leave_usb_dir() {
    if (chdir(TMP_DIR) != 0) perror(TMP_DIR);
}

// Entries count when they are not directories; a symbolic link counts as itself, not as what it names.
const char *next_counted_entry(DIR *dir) {
    while (struct dirent *entry = readdir(dir)) {
        struct stat st;
        if (lstat(entry->d_name, &st) != 0) continue;
        if (S_ISDIR(st.st_mode)) continue;
        return entry->d_name;
    }
    return nullptr;
}

// The number at the start of the answer as "%d" reads it; false when the answer does not start with one.
// A number too large for an int counts as beyond the list, one too small as negative.
bool parse_file_number(const char *answer, int *number) {
    char *end;
    errno = 0;
    long value = strtol(answer, &end, 10);
    if (end == answer) return false;
    if (value > INT_MAX) value = INT_MAX;
    if (value < INT_MIN) value = INT_MIN;
    *number = int(value);
    return true;
}

}  // namespace

int run_usb_rescue() {
    Dir dir(opendir(USB_MOUNT_DIR));
    if (!dir) {
        printf("Unable to open USB directory. Quitting\n");
        return 0;
    }
    if (chdir(USB_MOUNT_DIR) != 0) perror(USB_MOUNT_DIR);

    int count = 0;
    while (const char *name = next_counted_entry(dir.get())) printf("\t%d: %s\n", ++count, name);

    printf("Choose file number to install (q to quit): ");
    fflush(stdout);

    char answer[128];
    int chosen = 0;
    for (;;) {
        char *line = get_user_input(answer, sizeof answer);
        if (!line) {
            if (!sig_quit_raised) continue;
            leave_usb_dir();
            return 0;
        }
        if (line[0] == 'q' || line[0] == 'Q') {
            leave_usb_dir();
            return 0;
        }
        if (parse_file_number(line, &chosen)) break;
        printf("Invalid file number %s. Try again pleas\n", line);
        fflush(stdout);
    }
    leave_usb_dir();
    dir.reset();
    if (chosen <= 0) return 0;

    dir.reset(opendir(USB_MOUNT_DIR));
    if (!dir) {
        printf("Unable to re-open USB directory. Quitting\n");
        return 0;
    }
    if (chdir(USB_MOUNT_DIR) != 0) perror(USB_MOUNT_DIR);

    // Room for any name the stick's filesystem can hold, so a long name is installed rather than cut.
    char path[sizeof USB_MOUNT_DIR + 1 + NAME_MAX];
    const char *name = nullptr;
    for (int number = 1; (name = next_counted_entry(dir.get())) != nullptr; number++)
        if (number == chosen) break;
    if (!name) {
        leave_usb_dir();
        return 0;
    }
    printf("Installing %s\n", name);
    snprintf(path, sizeof path, "%s%c%s", USB_MOUNT_DIR, '/', name);
    leave_usb_dir();
    dir.reset();
    // The name goes to the installer as a path, never through a shell.
    return processFenixImage(path, 0, 0);
}
