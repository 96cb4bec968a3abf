// devclient: drives one emulated device file through the calls the board program makes (pread, pwrite,
// MEMGETINFO, MEMERASE, I2C_SLAVE, plain read/write transfers), one step per argument, on one descriptor.
// Usage: devclient FILE [--flags rdwr|rdwr-sync|rdonly] STEP...
// Steps and what each prints (one line):
//   getinfo                 type=T flags=F size=S erasesize=E writesize=W
//   erase:START:LEN         ok
//   read:OFF:LEN            data HEX (the bytes pread returned)
//   write:OFF:HEX           wrote N
//   fill:OFF:LEN:BYTE       wrote N (one pwrite of LEN copies of BYTE)
//   slave:ADDR              ok
//   i2cw:HEX                wrote N (one write transfer)
//   i2cr:N                  data HEX (one read transfer)
// A failing step prints "error NAME" (EIO, EINVAL, ...) and the next step runs.
// Numbers take C notation (0x10, 16).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>
#include <vector>
// <sys/ioctl.h> must come first for the device headers.
#include <linux/i2c-dev.h>
#include <mtd/mtd-user.h>

namespace {

const char *errno_name(int err) {
    switch (err) {
    case EIO:
        return "EIO";
    case EINVAL:
        return "EINVAL";
    case ENOTTY:
        return "ENOTTY";
    case ENOSPC:
        return "ENOSPC";
    case ENOENT:
        return "ENOENT";
    case EBADF:
        return "EBADF";
    case EPERM:
        return "EPERM";
    case EACCES:
        return "EACCES";
    case ENXIO:
        return "ENXIO";
    default:
        return strerror(err);
    }
}

std::vector<std::string> split(const std::string &text) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(':', start);
        fields.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return fields;
        start = end + 1;
    }
}

unsigned long number(const std::string &text) { return strtoul(text.c_str(), nullptr, 0); }

std::vector<unsigned char> from_hex(const std::string &hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    return bytes;
}

void print_data(const unsigned char *data, ssize_t n) {
    printf("data ");
    for (ssize_t i = 0; i < n; i++) printf("%02x", data[i]);
    printf("\n");
}

void print_result(ssize_t rc, const char *ok) {
    if (rc < 0)
        printf("error %s\n", errno_name(errno));
    else if (ok)
        printf("%s\n", ok);
    else
        printf("wrote %zd\n", rc);
}

bool run_step(int fd, const std::string &step) {
    std::vector<std::string> f = split(step);
    const std::string &op = f[0];
    if (op == "getinfo" && f.size() == 1) {
        mtd_info_user info;
        memset(&info, 0, sizeof info);
        if (ioctl(fd, MEMGETINFO, &info) < 0)
            print_result(-1, nullptr);
        else
            printf("type=%u flags=%u size=%u erasesize=%u writesize=%u\n", info.type, info.flags, info.size,
                   info.erasesize, info.writesize);
    } else if (op == "erase" && f.size() == 3) {
        erase_info_user req;
        req.start = static_cast<__u32>(number(f[1]));
        req.length = static_cast<__u32>(number(f[2]));
        print_result(ioctl(fd, MEMERASE, &req), "ok");
    } else if (op == "read" && f.size() == 3) {
        std::vector<unsigned char> buf(number(f[2]) + 1);
        ssize_t n = pread(fd, buf.data(), number(f[2]), static_cast<off_t>(number(f[1])));
        if (n < 0)
            print_result(n, nullptr);
        else
            print_data(buf.data(), n);
    } else if (op == "write" && f.size() == 3) {
        std::vector<unsigned char> bytes = from_hex(f[2]);
        print_result(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(number(f[1]))), nullptr);
    } else if (op == "fill" && f.size() == 4) {
        std::vector<unsigned char> bytes(number(f[2]), static_cast<unsigned char>(number(f[3])));
        print_result(pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(number(f[1]))), nullptr);
    } else if (op == "slave" && f.size() == 2) {
        print_result(ioctl(fd, I2C_SLAVE, number(f[1])), "ok");
    } else if (op == "i2cw" && f.size() == 2) {
        std::vector<unsigned char> bytes = from_hex(f[1]);
        print_result(write(fd, bytes.data(), bytes.size()), nullptr);
    } else if (op == "i2cr" && f.size() == 2) {
        std::vector<unsigned char> buf(number(f[1]) + 1);
        ssize_t n = read(fd, buf.data(), number(f[1]));
        if (n < 0)
            print_result(n, nullptr);
        else
            print_data(buf.data(), n);
    } else {
        fprintf(stderr, "devclient: unknown step %s\n", step.c_str());
        return false;
    }
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: devclient FILE [--flags rdwr|rdwr-sync|rdonly] STEP...\n");
        return 2;
    }
    int first = 2, flags = O_RDWR;
    if (argc > 3 && strcmp(argv[2], "--flags") == 0) {
        std::string name = argv[3];
        flags = name == "rdwr-sync" ? (O_RDWR | O_SYNC) : name == "rdonly" ? O_RDONLY : O_RDWR;
        first = 4;
    }
    int fd = open(argv[1], flags);
    if (fd < 0) {
        printf("open error %s\n", errno_name(errno));
        return 1;
    }
    for (int i = first; i < argc; i++)
        if (!run_step(fd, argv[i])) return 2;
    close(fd);
    return 0;
}
