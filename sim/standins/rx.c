// rx FILE: receives FILE by XMODEM over standard input and output (CRC-16, 128- and 1024-byte blocks), as
// busybox's rx does on the board; a failed transfer leaves no FILE. lrzsz's receiver is not used here: it
// discards its pending input after every ACK, which loses the start of the next block whenever the sender
// answers quickly, so transfers fail now and then on a busy machine.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

enum { SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, CAN = 0x18, CRC_MODE = 'C' };
enum { MAX_ERRORS = 10, START_TRIES = 20, START_WAIT_MS = 3000, BYTE_WAIT_MS = 1000 };

// One byte, or -1 after ms milliseconds without one, -2 at the end of the input.
static int read_byte(int ms) {
    struct pollfd p = {0, POLLIN, 0};
    int ready;
    do {
        ready = poll(&p, 1, ms);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return -1;
    unsigned char c;
    ssize_t got;
    do {
        got = read(0, &c, 1);
    } while (got < 0 && errno == EINTR);
    return got == 1 ? c : -2;
}

static void send_byte(unsigned char c) {
    ssize_t done;
    do {
        done = write(1, &c, 1);
    } while (done < 0 && errno == EINTR);
}

// Waits until the line has been quiet for a second, so that a NAK is not answered by the rest of a block.
static int drain(void) {
    int c;
    while ((c = read_byte(BYTE_WAIT_MS)) >= 0) {
    }
    return c;
}

static uint16_t crc16(const unsigned char *p, size_t n) {
    uint16_t crc = 0;
    while (n--) {
        crc ^= (uint16_t)(*p++ << 8);
        for (int i = 0; i < 8; i++) crc = (uint16_t)(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
    }
    return crc;
}

static int write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        ssize_t done = write(fd, p, n);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) return -1;
        p += done;
        n -= (size_t)done;
    }
    return 0;
}

// 0 when the whole file arrived (EOT), -1 otherwise.
static int receive(int out) {
    unsigned char block[1024 + 4];
    unsigned char expected = 1;
    int errors = 0, started = 0;
    unsigned char answer = CRC_MODE;
    for (int tries = 0;;) {
        if (answer) send_byte(answer);
        answer = 0;
        int c = read_byte(started ? BYTE_WAIT_MS * 10 : START_WAIT_MS);
        if (c == -2) return -1;
        if (c == -1) {
            if (!started && ++tries >= START_TRIES) return -1;
            if (started && ++errors > MAX_ERRORS) return -1;
            answer = started ? NAK : CRC_MODE;
            continue;
        }
        if (c == EOT) {
            send_byte(ACK);
            return started ? 0 : -1;
        }
        if (c == CAN) {
            if (read_byte(BYTE_WAIT_MS) == CAN) return -1;
            continue;
        }
        if (c != SOH && c != STX) continue;  // noise before a block
        started = 1;
        size_t size = c == STX ? 1024 : 128;
        size_t need = size + 4;  // block number, its complement, data, CRC
        size_t got = 0;
        int b = 0;
        while (got < need && (b = read_byte(BYTE_WAIT_MS)) >= 0) block[got++] = (unsigned char)b;
        if (b == -2) return -1;
        uint16_t crc = (uint16_t)(block[2 + size] << 8 | block[3 + size]);
        if (got < need || (unsigned char)(block[0] ^ block[1]) != 0xFF || crc16(block + 2, size) != crc) {
            if (++errors > MAX_ERRORS || drain() == -2) return -1;
            answer = NAK;
            continue;
        }
        if (block[0] == expected) {
            if (write_all(out, block + 2, size) != 0) return -1;
            expected++;
            errors = 0;
        } else if (block[0] != (unsigned char)(expected - 1)) {
            return -1;  // out of step: the sender skipped a block
        }
        answer = ACK;  // a repeat of the last block is acknowledged again
    }
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: rx FILE\n");
        return 1;
    }
    int out = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        fprintf(stderr, "rx: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    // A terminal carries the transfer byte for byte while it lasts.
    struct termios saved, raw;
    int tty = tcgetattr(0, &saved) == 0;
    if (tty) {
        raw = saved;
        cfmakeraw(&raw);
        tcsetattr(0, TCSAFLUSH, &raw);
    }
    int status = receive(out);
    if (status != 0) {
        send_byte(CAN);
        send_byte(CAN);
    }
    if (tty) tcsetattr(0, TCSADRAIN, &saved);
    if (close(out) != 0) status = -1;
    if (status != 0) {
        unlink(argv[1]);
        fprintf(stderr, "rx: %s: transfer failed\n", argv[1]);
        return 1;
    }
    return 0;
}
