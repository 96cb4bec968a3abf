// The management port's address question (get_ip_addr) and the address test (verify_ip_address): the
// question's two flags (first byte) and typed keys in, the address or a quit out. An address the question
// accepts with the test on has a first octet (its first byte in network order) of 1 to 239, on any host.
// uartGetC and uartPutC are replaced at link time; after the input, "q" and Enter quit.
#include <cstring>

#include "boot/sequence.h"
#include "console/uart.h"
#include "net/mgmt.h"
#include "support/fuzz_support.h"
#include "support/key_stream.h"

namespace {

KeyStream keys;

bool usable(uint32_t addr) {
    uint8_t first;
    memcpy(&first, &addr, 1);
    return first >= 1 && first <= 239;
}

}  // namespace

unsigned char uartGetC() { return keys.next(); }
void uartPutC(int) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t required = data[0] & 1, verify = (data[0] >> 1) & 1;
    if (size >= 5) {
        uint32_t word;
        memcpy(&word, data + 1, 4);
        if ((verify_ip_address(word) == 1) != usable(word))
            fuzz_fail("the address test misreads the first octet");
    }
    const uint32_t untouched = 0xA5A5A5A5;
    uint32_t addr = untouched;
    sig_quit_raised = 0;
    keys.start(data + 1, size - 1, "q\r");
    int result = get_ip_addr("IP addr    :", &addr, required, verify);
    if (result != 0 && result != 1) fuzz_fail("a result other than 0 or 1");
    // An empty answer to an optional question leaves the address as it was; 165.165.165.165 passes the test.
    if (result == 1 && addr != untouched && verify && !usable(addr))
        fuzz_fail("an unusable address was accepted");
    return 0;
}
