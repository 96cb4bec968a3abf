// The in-process XMODEM-1K receiver. Before the first good block it asks the sender to start (again) with
// 'C' after every error and takes ACK and CAN as headers; from then on errors are answered with NAK and the
// third since the last good block cancels. The line is polled once a millisecond.
#include "serial/xmodem.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "serial/line.h"
#include "serial/line_mode.h"

// clang-format off
const uint16_t crctab[256] = {
    0x0000, 0x1021, 0x2042, 0x3063, 0x4084, 0x50a5, 0x60c6, 0x70e7,
    0x8108, 0x9129, 0xa14a, 0xb16b, 0xc18c, 0xd1ad, 0xe1ce, 0xf1ef,
    0x1231, 0x0210, 0x3273, 0x2252, 0x52b5, 0x4294, 0x72f7, 0x62d6,
    0x9339, 0x8318, 0xb37b, 0xa35a, 0xd3bd, 0xc39c, 0xf3ff, 0xe3de,
    0x2462, 0x3443, 0x0420, 0x1401, 0x64e6, 0x74c7, 0x44a4, 0x5485,
    0xa56a, 0xb54b, 0x8528, 0x9509, 0xe5ee, 0xf5cf, 0xc5ac, 0xd58d,
    0x3653, 0x2672, 0x1611, 0x0630, 0x76d7, 0x66f6, 0x5695, 0x46b4,
    0xb75b, 0xa77a, 0x9719, 0x8738, 0xf7df, 0xe7fe, 0xd79d, 0xc7bc,
    0x48c4, 0x58e5, 0x6886, 0x78a7, 0x0840, 0x1861, 0x2802, 0x3823,
    0xc9cc, 0xd9ed, 0xe98e, 0xf9af, 0x8948, 0x9969, 0xa90a, 0xb92b,
    0x5af5, 0x4ad4, 0x7ab7, 0x6a96, 0x1a71, 0x0a50, 0x3a33, 0x2a12,
    0xdbfd, 0xcbdc, 0xfbbf, 0xeb9e, 0x9b79, 0x8b58, 0xbb3b, 0xab1a,
    0x6ca6, 0x7c87, 0x4ce4, 0x5cc5, 0x2c22, 0x3c03, 0x0c60, 0x1c41,
    0xedae, 0xfd8f, 0xcdec, 0xddcd, 0xad2a, 0xbd0b, 0x8d68, 0x9d49,
    0x7e97, 0x6eb6, 0x5ed5, 0x4ef4, 0x3e13, 0x2e32, 0x1e51, 0x0e70,
    0xff9f, 0xefbe, 0xdfdd, 0xcffc, 0xbf1b, 0xaf3a, 0x9f59, 0x8f78,
    0x9188, 0x81a9, 0xb1ca, 0xa1eb, 0xd10c, 0xc12d, 0xf14e, 0xe16f,
    0x1080, 0x00a1, 0x30c2, 0x20e3, 0x5004, 0x4025, 0x7046, 0x6067,
    0x83b9, 0x9398, 0xa3fb, 0xb3da, 0xc33d, 0xd31c, 0xe37f, 0xf35e,
    0x02b1, 0x1290, 0x22f3, 0x32d2, 0x4235, 0x5214, 0x6277, 0x7256,
    0xb5ea, 0xa5cb, 0x95a8, 0x8589, 0xf56e, 0xe54f, 0xd52c, 0xc50d,
    0x34e2, 0x24c3, 0x14a0, 0x0481, 0x7466, 0x6447, 0x5424, 0x4405,
    0xa7db, 0xb7fa, 0x8799, 0x97b8, 0xe75f, 0xf77e, 0xc71d, 0xd73c,
    0x26d3, 0x36f2, 0x0691, 0x16b0, 0x6657, 0x7676, 0x4615, 0x5634,
    0xd94c, 0xc96d, 0xf90e, 0xe92f, 0x99c8, 0x89e9, 0xb98a, 0xa9ab,
    0x5844, 0x4865, 0x7806, 0x6827, 0x18c0, 0x08e1, 0x3882, 0x28a3,
    0xcb7d, 0xdb5c, 0xeb3f, 0xfb1e, 0x8bf9, 0x9bd8, 0xabbb, 0xbb9a,
    0x4a75, 0x5a54, 0x6a37, 0x7a16, 0x0af1, 0x1ad0, 0x2ab3, 0x3a92,
    0xfd2e, 0xed0f, 0xdd6c, 0xcd4d, 0xbdaa, 0xad8b, 0x9de8, 0x8dc9,
    0x7c26, 0x6c07, 0x5c64, 0x4c45, 0x3ca2, 0x2c83, 0x1ce0, 0x0cc1,
    0xef1f, 0xff3e, 0xcf5d, 0xdf7c, 0xaf9b, 0xbfba, 0x8fd9, 0x9ff8,
    0x6e17, 0x7e36, 0x4e55, 0x5e74, 0x2e93, 0x3eb2, 0x0ed1, 0x1ef0,
};
// clang-format on

namespace {

unsigned char buffer[1024];
uint32_t errorflag;

// Set when a read finds the line hung up: nothing will ever arrive on this descriptor again.
bool line_gone;

// One poll: 1 with a byte, 0 with nothing pending (or a read cut short by a signal).
int poll_byte(int fd, unsigned char &ch) {
    ssize_t got = serial_read_byte(fd, &ch);
    if (got == 1) return 1;
    if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) line_gone = true;
    return 0;
}

// Standard error is the console, and in transfer mode the console is the line the exchange runs on: text
// written there between protocol bytes reaches the sender as noise. lrzsz's sx, for one, takes any byte
// other than ACK after its EOT for a refusal, drops what it has read so far and sends EOT again; with
// "EOT\n" just ahead of the NAK, the NAK and the final ACK can reach it in one read and the ACK is dropped
// with the NAK: the file has arrived, yet the sender reports the transfer incomplete. So the receiver's
// notes are held until the exchange is over (after the final ACK, or after the cancel and its drain) and
// written then, in order. A note that no longer fits (a line that keeps sending lone CANs) is dropped.
char held_notes[256];
size_t held_length;

void hold_note(const char *text) {
    size_t length = strlen(text);
    if (held_length + length > sizeof held_notes) return;
    memcpy(held_notes + held_length, text, length);
    held_length += length;
}

void write_held_notes() {
    if (held_length) fwrite(held_notes, 1, held_length, stderr);
    held_length = 0;
}

// Drops bytes until the line has been quiet for the given seconds.
void drain_until_silence(unsigned seconds, int fd) {
    unsigned char ch;
    do {
        flushRX(fd);
    } while (getByte(seconds, ch, fd) == 1);
}

}  // namespace

uint16_t xmodem_crc_update(uint16_t crc, const unsigned char *data, size_t size) {
    for (size_t i = 0; i < size; i++)
        crc = static_cast<uint16_t>((crc << 8) ^ crctab[((crc >> 8) ^ data[i]) & 0xff]);
    return crc;
}

int getByte(unsigned seconds, unsigned char &ch, int fd) {
    for (unsigned poll = 0; poll < seconds * 1000u; poll++) {
        unsigned char got;
        if (poll_byte(fd, got)) {
            ch = got;
            return 1;
        }
        if (line_gone) break;
        serial_sleep_ms(1);
    }
    return -1;
}

int putByte(unsigned char ch, int fd) { return static_cast<int>(serial_write_byte(fd, ch)); }

void flushRX(int fd) {
    unsigned char ch;
    while (poll_byte(fd, ch)) {
    }
}

int readData(unsigned char *buf, int size, uint16_t &crc, int fd) {
    uint16_t running = 0;
    crc = 0;
    int have = 0;
    while (have < size) {
        int pass_start = have;
        while (have < size && getByte(1, buf[have], fd) == 1) have++;
        if (have == pass_start) break;
        running = xmodem_crc_update(running, buf + pass_start, static_cast<size_t>(have - pass_start));
    }
    crc = running;
    return have;
}

namespace {

struct Receiver {
    int fd;
    int out;
    unsigned char header = 0;
    unsigned char last_good = 0;
    bool data_received = false;
    unsigned header_timeout = 1;
    int retries = 0;
    bool abort = false;
    int total = 0;
};

// SOH, STX and EOT are always a header; ACK and CAN only before the first good block.
bool is_header(const Receiver &r, unsigned char ch) {
    return ch == XMODEM_SOH || ch == XMODEM_STX || ch == XMODEM_EOT ||
           (!r.data_received && (ch == XMODEM_ACK || ch == XMODEM_CAN));
}

// Waits for a header byte. Anything else is noise, dropped, and the wait starts again.
bool await_header(Receiver &r) {
    for (;;) {
        unsigned char ch;
        if (getByte(r.header_timeout, ch, r.fd) != 1) return false;
        if (is_header(r, ch)) {
            r.header = ch;
            return true;
        }
    }
}

// A first EOT is answered with NAK; a second EOT, or 5 seconds of silence, completes the transfer.
void on_eot(Receiver &r) {
    hold_note("EOT\n");
    flushRX(r.fd);
    putByte(XMODEM_NAK, r.fd);
    getByte(5, r.header, r.fd);
    if (!is_header(r, r.header)) {
        r.header = 0;
        errorflag |= XMODEM_ERR_AFTER_EOT;
    }
}

// CAN CAN before any data is the sender giving up: the transfer ends as a cancelled one.
void on_can(Receiver &r) {
    hold_note("CAN\n");
    unsigned char ch = 0;
    if (getByte(3, ch, r.fd) != 1 || (ch & 0x7f) != XMODEM_CAN)
        errorflag |= XMODEM_ERR_LONE_CAN;
    else
        r.abort = true;
}

// One block after its SOH or STX header. A number, complement or CRC byte that does not arrive counts as a
// bad one, so no earlier byte ever stands in for it.
void on_block(Receiver &r) {
    int size = r.header == XMODEM_SOH ? 128 : 1024;
    r.header_timeout = 5;
    unsigned char number, complement;
    if (getByte(3, number, r.fd) != 1 || getByte(3, complement, r.fd) != 1 ||
        static_cast<unsigned>(number) + complement != 255) {
        errorflag |= XMODEM_ERR_COMPLEMENT;
        return;
    }
    if (number == static_cast<unsigned char>(r.last_good + 1)) {
        uint16_t crc;
        int got = readData(buffer, size, crc, r.fd);
        if (got == 0) {
            errorflag |= XMODEM_ERR_NO_DATA;
            return;
        }
        unsigned char high, low;
        if (getByte(3, high, r.fd) != 1 || getByte(3, low, r.fd) != 1 ||
            static_cast<uint16_t>(high << 8 | low) != crc) {
            errorflag |= XMODEM_ERR_CRC;
            return;
        }
        r.retries = 0;
        r.total += got;
        r.data_received = true;
        r.last_good = number;
        ssize_t written = write(r.out, buffer, static_cast<size_t>(got));
        (void)written;  // the file's writes are not examined
        flushRX(r.fd);
        putByte(XMODEM_ACK, r.fd);
    } else if (number == 0 && !r.data_received) {
        errorflag |= XMODEM_ERR_BLOCK_ZERO;
    } else if (number == r.last_good) {
        // The sender missed our ACK and sent the block again: it is written once.
        drain_until_silence(1, r.fd);
        putByte(XMODEM_ACK, r.fd);
    } else {
        errorflag |= XMODEM_ERR_SEQUENCE;
        r.abort = true;
    }
}

void receive_step(Receiver &r) {
    errorflag = 0;
    if (!await_header(r)) {
        errorflag |= XMODEM_ERR_NO_HEADER;
    } else if (r.header == XMODEM_ACK) {
        errorflag |= XMODEM_ERR_EARLY_ACK;
    } else if (r.header == XMODEM_EOT) {
        on_eot(r);
    } else if (r.header == XMODEM_CAN) {
        on_can(r);
    } else {
        on_block(r);
    }

    if (errorflag && !r.abort) {
        if (!r.data_received) {
            if (r.header != XMODEM_EOT) putByte(XMODEM_CRC_REQUEST, r.fd);
        } else if (++r.retries > 2) {
            r.abort = true;
        } else {
            drain_until_silence(2, r.fd);
            putByte(XMODEM_NAK, r.fd);
        }
    }
    // A hung-up line would otherwise be asked to start again once a second for ever.
    if (line_gone) r.abort = true;
}

}  // namespace

int Xmodem1K(const char *path) {
    line_gone = false;
    held_length = 0;
    int fd = init_serial();
    if (fd < 0) return -1;
    int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        perror("Can't open file!");
        reset_serial(fd);
        close(fd);
        return -1;
    }

    Receiver r{fd, out};
    flushRX(fd);
    putByte(XMODEM_CRC_REQUEST, fd);
    do {
        receive_step(r);
    } while (r.header != XMODEM_EOT && !r.abort);

    int result;
    if (!r.abort) {
        putByte(XMODEM_ACK, fd);
        write_held_notes();
        fputs("All done\n", stderr);
        result = r.total;
    } else {
        for (int i = 0; i < 5; i++) putByte(XMODEM_CAN, fd);
        drain_until_silence(2, fd);
        write_held_notes();
        result = 0;
    }
    reset_serial(fd);
    close(fd);
    close(out);
    return result;
}
