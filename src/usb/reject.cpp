// USB images tried before, listed by the MD5 digest of their content, and the timed yes/no question that
// lets the operator use a listed one anyway.
#include "usb/reject.h"

#include <cctype>
#include <cstdio>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/board_paths.h"
#include "platform/command.h"
#include "platform/file.h"
#include "platform/path.h"

namespace {

constexpr int DIGEST_CHARS = 32;
constexpr int ANSWER_WAIT_MS = 5000;

// The entry of a digest in the list; false when it does not fit (it always does for a digest).
bool entry_path(const char *digest, char *entry, size_t size) {
    int n = snprintf(entry, size, "%s/%s", REJECTED_DIR, digest);
    return n > 0 && size_t(n) < size;
}

int no_answer() {
    printf("\nTimeout. Assuming \"no\".\n");
    fflush(stdout);
    return 0;
}

}  // namespace

int get_md5string(const char *path, char *digest) {
    char command[256];
    int n = snprintf(command, sizeof command, "/bin/busybox md5sum %s > /tmp/img_md5string", path);
    if (n < 0 || size_t(n) >= sizeof command) return 0;
    // A shell that cannot be started leaves the scratch file as the last digest left it: that is another
    // image's digest, not this one's.
    if (run_command(command) < 0) return 0;

    File scratch(fopen(MD5_OUTPUT_PATH, "r"));
    if (!scratch) return 0;
    char text[DIGEST_CHARS];
    // An unreadable image leaves the file empty (md5sum reports on standard error, which is not redirected).
    if (fread(text, 1, DIGEST_CHARS, scratch.get()) != size_t(DIGEST_CHARS)) return 0;
    // The digest names a file in a command line: only the tool's hexadecimal digits are taken as one.
    for (char c : text)
        if (!isxdigit(static_cast<unsigned char>(c))) return 0;
    for (int i = 0; i < DIGEST_CHARS; i++) digest[i] = text[i];
    digest[DIGEST_CHARS] = '\0';
    return 1;
}

void usb_add_image_to_reject_list(const char *path) {
    char digest[DIGEST_CHARS + 1];
    char entry[64];
    if (!get_md5string(path, digest) || !entry_path(digest, entry, sizeof entry)) {
        puts("Warning: Cannot add image to rejected list!");
        return;
    }
    if (path_exists(entry)) return;
    run_command("mkdir -p /user/images/rejected");
    char command[96];
    snprintf(command, sizeof command, "touch %s", entry);
    run_command(command);
}

int usb_is_image_rejected(const char *path) {
    char digest[DIGEST_CHARS + 1];
    char entry[64];
    if (!get_md5string(path, digest) || !entry_path(digest, entry, sizeof entry)) {
        puts("Warning: Cannot determine if image is in rejected list!");
        return 0;
    }
    return path_exists(entry) ? 1 : 0;
}

int yesno_question(const char *prompt) {
    printf("%s", prompt);
    for (;;) {
        printf("(y/n) ");
        fflush(stdout);
        fflush(stdin);

        // The console is in its line mode: input becomes readable when the operator ends a line.
        struct pollfd console = {0, POLLIN, 0};
        int ready = poll(&console, 1, ANSWER_WAIT_MS);
        // Nothing typed in time, or a wait cut short by the interrupt key: no answer is no.
        if (ready <= 0) return no_answer();
        // A console that has hung up (or a descriptor 0 that is not open) will never answer.
        if (!(console.revents & POLLIN)) return no_answer();

        unsigned char key = 0;
        ssize_t got = read(0, &key, 1);
        if (got < 0) return no_answer();
        if (got == 0) {
            // Ctrl-D on a terminal ends an empty line and the terminal goes on; any other input that reads
            // as ended stays ended, and asking again would print "(y/n) " without end.
            if (isatty(0)) continue;
            return no_answer();
        }
        if (key == 'y') return 1;
        if (key == 'n') return 0;
    }
}
