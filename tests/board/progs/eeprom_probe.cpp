// eeprom-probe: calls the board program's VPD module on the board's I2C buses, one step per argument,
// so that scenarios can compare what it prints with the EEPROM image and the I2C log.
// Usage: eeprom-probe STEP...
//   init               api_i2c_init; "init R" after the module's own messages
//   close              api_i2c_close; "close R"
//   files              "files A B": i2c_file[0] and i2c_file[1] as 0 (not open), "open" or negative
//   devices            "devices NAME..." the I2C bus devices this process has open, "devices" when none
//   get_image          api_get_image; "get_image V"
//   get_usbboot        api_get_usbboot; "get_usbboot V"
//   set_image:N        api_set_image; "set_image R MS" with the call's duration in milliseconds
//   set_booted:N       api_set_booted_image; "set_booted R MS"
//   read:OFF:COUNT     api_eeprom_read into a buffer preset to 0xEE; "read R HEX"
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "platform/i2c.h"

namespace {

std::vector<std::string> split(const std::string &step) {
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
        size_t colon = step.find(':', start);
        fields.push_back(step.substr(start, colon - start));
        if (colon == std::string::npos) return fields;
        start = colon + 1;
    }
}

int number(const std::string &text) { return static_cast<int>(strtol(text.c_str(), nullptr, 0)); }

std::string file_state(int fd) { return fd > 0 ? "open" : std::to_string(fd); }

void print_devices() {
    printf("devices");
    DIR *dir = opendir("/proc/self/fd");
    if (dir) {
        while (struct dirent *entry = readdir(dir)) {
            char target[256];
            std::string link = std::string("/proc/self/fd/") + entry->d_name;
            ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = '\0';
            if (strstr(target, "i2c-")) printf(" %s", strrchr(target, '/') + 1);
        }
        closedir(dir);
    }
    printf("\n");
}

template <typename Call>
void timed(const char *name, Call call) {
    auto start = std::chrono::steady_clock::now();
    int result = call();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    printf("%s %d %lld\n", name, result, static_cast<long long>(ms.count()));
}

bool run_step(const std::string &step) {
    std::vector<std::string> f = split(step);
    if (f[0] == "init" && f.size() == 1) {
        printf("init %d\n", api_i2c_init());
    } else if (f[0] == "close" && f.size() == 1) {
        printf("close %d\n", api_i2c_close());
    } else if (f[0] == "files" && f.size() == 1) {
        printf("files %s %s\n", file_state(i2c_file[0]).c_str(), file_state(i2c_file[1]).c_str());
    } else if (f[0] == "devices" && f.size() == 1) {
        print_devices();
    } else if (f[0] == "get_image" && f.size() == 1) {
        printf("get_image %d\n", api_get_image());
    } else if (f[0] == "get_usbboot" && f.size() == 1) {
        printf("get_usbboot %d\n", api_get_usbboot());
    } else if (f[0] == "set_image" && f.size() == 2) {
        timed("set_image", [&] { return api_set_image(number(f[1])); });
    } else if (f[0] == "set_booted" && f.size() == 2) {
        timed("set_booted", [&] { return api_set_booted_image(number(f[1])); });
    } else if (f[0] == "read" && f.size() == 3) {
        int count = number(f[2]);
        std::vector<uint8_t> data(static_cast<size_t>(count > 0 ? count : 0), 0xEE);
        int result = api_eeprom_read(data.data(), static_cast<uint16_t>(number(f[1])), count);
        printf("read %d ", result);
        for (uint8_t b : data) printf("%02x", b);
        printf("\n");
    } else {
        fprintf(stderr, "eeprom-probe: bad step %s\n", step.c_str());
        return false;
    }
    fflush(stdout);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; i++)
        if (!run_step(argv[i])) return 2;
    return 0;
}
