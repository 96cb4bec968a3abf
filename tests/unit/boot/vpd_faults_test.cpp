// The EEPROM accesses of a boot, in the order the boot makes them (the USB boot byte, the selected image for
// the slot choice, the booted image just before the launch), with each of their I2C transfers unacknowledged
// in turn on the in-memory bus. A failed read must yield 0 (USB boot off, slot 1) with its message, a failed
// write a negative result with its message and the byte unchanged, and every access must still end by
// disconnecting the bus switch. These run with the boot tests: the platform's test binary talks to the real
// I2C system calls, this one to the in-memory bus.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "boot/sequence.h"
#include "platform/i2c.h"
#include "support/board_stubs.h"
#include "support/capture.h"
#include "support/fake_devices.h"

namespace {

struct NakRow {
    unsigned nak;  // the transfer not acknowledged, counted from 1; 0 for none
    const char *transfer;
    int usbboot;        // what api_get_usbboot yields
    int slot;           // the slot choice
    int booted_result;  // what api_set_booted_image returns
    uint8_t booted_byte;
    std::vector<unsigned> failed;  // the transfers that fail: a switch left disconnected hides the EEPROM too
    unsigned skipped;              // the read that is not made after its address failed; 0 for none
    const char *messages;
};

// What the bus carries when nothing fails: for each access, connect channel 0 of the switch (0x70), then the
// EEPROM (0x52) address (and for the write the value), the byte read back, and the switch disconnected.
struct Transfer {
    int address;
    bool write;
    std::vector<uint8_t> bytes;
};
const Transfer clean_boot[] = {
    {0x70, true, {0x01}}, {0x52, true, {0x01, 0x3B}},       {0x52, false, {0xD5}}, {0x70, true, {0x00}},
    {0x70, true, {0x01}}, {0x52, true, {0x01, 0x00}},       {0x52, false, {0x02}}, {0x70, true, {0x00}},
    {0x70, true, {0x01}}, {0x52, true, {0x01, 0x3A, 0x02}}, {0x70, true, {0x00}},
};

TEST(VpdFaults, EachTransferOfABootsEepromAccessesUnacknowledged) {
    // The device answers a transfer the switch does not reach with ENXIO; an injected NAK fails with EIO.
    const NakRow rows[] = {
        {0, "none", 213, 2, 3, 2, {}, 0, ""},
        {1,
         "USB boot byte: switch connect",
         0,
         2,
         3,
         2,
         {1, 2},
         3,
         "I2C error - device 0xa4 writing bus 1 offset 315: 6\n"},
        {2,
         "USB boot byte: address",
         0,
         2,
         3,
         2,
         {2},
         3,
         "I2C error - device 0xa4 writing bus 1 offset 315: 5\n"},
        {3, "USB boot byte: read", 0, 2, 3, 2, {3}, 0, "I2C error - device 0xa4 @ 315, 1 bytes : 5\n"},
        {4, "USB boot byte: switch disconnect", 213, 2, 3, 2, {4}, 0, ""},
        {5,
         "selected image: switch connect",
         213,
         1,
         3,
         1,
         {5, 6},
         7,
         "I2C error - device 0xa4 writing bus 1 offset 256: 6\n"},
        {6,
         "selected image: address",
         213,
         1,
         3,
         1,
         {6},
         7,
         "I2C error - device 0xa4 writing bus 1 offset 256: 5\n"},
        {7, "selected image: read", 213, 1, 3, 1, {7}, 0, "I2C error - device 0xa4 @ 256, 1 bytes : 5\n"},
        {8, "selected image: switch disconnect", 213, 2, 3, 2, {8}, 0, ""},
        {9,
         "booted image: switch connect",
         213,
         2,
         -1,
         0x07,
         {9, 10},
         0,
         "I2C error when writing bus 1 offset 314: 6\n"},
        {10,
         "booted image: address and value",
         213,
         2,
         -1,
         0x07,
         {10},
         0,
         "I2C error when writing bus 1 offset 314: 5\n"},
        {11, "booted image: switch disconnect", 213, 2, 3, 2, {11}, 0, ""},
    };
    for (const NakRow &row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "transfer " << row.nak << " (" << row.transfer << ") not acknowledged");
        fake_devices_reset();
        stub_reset();
        fake_i2c_present = true;
        fake_eeprom[VPD_USB_BOOT] = USB_BOOT_ENABLED;
        fake_eeprom[VPD_SELECTED_IMAGE] = 2;
        fake_eeprom[VPD_BOOTED_IMAGE] = 0x07;  // left from an earlier boot
        ASSERT_EQ(api_i2c_init(), 0);
        fake_i2c_fault = {row.nak, EIO};

        int usbboot = -1, slot = -1, booted = 0;
        std::string out = captured_stdout([&] {
            usbboot = api_get_usbboot();
            slot = which_image();
            booted = api_set_booted_image(slot);
        });
        api_i2c_close();

        EXPECT_EQ(usbboot, row.usbboot);
        EXPECT_EQ(slot, row.slot);
        EXPECT_EQ(booted, row.booted_result);
        EXPECT_EQ(fake_eeprom[VPD_BOOTED_IMAGE], row.booted_byte);
        EXPECT_EQ(out, row.messages);
        // Nothing is retried, and only the read after a failed address is left out: each access still
        // disconnects the switch after a failure, and the next one connects it again. Transfers are numbered
        // as in the run without a fault.
        std::vector<unsigned> made;
        for (unsigned n = 1; n <= std::size(clean_boot); n++)
            if (n != row.skipped) made.push_back(n);
        ASSERT_EQ(fake_i2c_transfers.size(), made.size());
        std::vector<unsigned> failed;
        for (size_t i = 0; i < made.size(); i++) {
            const FakeI2cTransfer &t = fake_i2c_transfers[i];
            const unsigned n = made[i];
            Transfer want = clean_boot[n - 1];
            if (n == 10) want.bytes[2] = uint8_t(row.slot);  // the booted image is the slot chosen
            EXPECT_EQ(t.bus, 1) << "transfer " << n;
            EXPECT_EQ(t.address, want.address) << "transfer " << n;
            EXPECT_EQ(t.write, want.write) << "transfer " << n;
            if (t.failed) failed.push_back(n);
            // A failed write shows what it tried to send; a failed read brings nothing.
            if (t.write || !t.failed) {
                EXPECT_EQ(t.bytes, want.bytes) << "transfer " << n;
            }
        }
        EXPECT_EQ(failed, row.failed);
        // The EEPROM's write cycle is waited for whether the write went through or not.
        EXPECT_EQ(stub_calls, std::vector<std::string>{"pause_us 100000"});
    }
    fake_devices_reset();
    stub_reset();
}

}  // namespace
