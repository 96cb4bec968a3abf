// The board's fixed file-system places, opened, tested with stat or created by the program. Command lines
// and messages that mention a path keep it literal where they are written, so a grep finds them.
#pragma once

// The two application slots on the persistent filesystem.
constexpr char IMAGES_DIR[] = "/user/images";
constexpr char SLOT1_PATH[] = "/user/images/image1";
constexpr char SLOT2_PATH[] = "/user/images/image2";
// The installer writes a slot's new image beside it, "/user/images/image1.new" for slot 1, and renames it
// over the slot file once it is on the flash whole. One left behind by a power cut is never read as a slot
// and is removed before the next slot write.
constexpr char SLOT_NEW_SUFFIX[] = ".new";

// USB images tried before: one empty file per image, named by its MD5 digest.
constexpr char REJECTED_DIR[] = "/user/images/rejected";

// Written just before the launch, unpacked and deleted by it.
constexpr char APP_ARCHIVE_PATH[] = "/tmp/coraximage.tar.gz";
// What tftp, rx and the rescue partition boot leave for the installer.
constexpr char DOWNLOAD_PATH[] = "/tmp/image";
// Where get_md5string has md5sum write the digest line.
constexpr char MD5_OUTPUT_PATH[] = "/tmp/img_md5string";

// The hot-plug mechanism mounts the stick on /mnt/usb, then creates /tmp/usb.
constexpr char USB_MOUNT_DIR[] = "/mnt/usb";
constexpr char USB_READY_PATH[] = "/tmp/usb";
constexpr char USB_BOOT_BUNDLE_PATH[] = "/mnt/usb/VELA512_Boot.img";
constexpr char USB_REPLACE1_PATH[] = "/mnt/usb/VELA512_replace1_OS.img";
constexpr char USB_REPLACE2_PATH[] = "/mnt/usb/VELA512_replace2_OS.img";
constexpr char USB_OS_IMAGE_PATH[] = "/mnt/usb/VELA512_OS.img";

// The DHCP client; the DHCP question is offered only where it exists.
constexpr char DHCP_CLIENT_PATH[] = "/bin/dhclient";

// The MTD flash partitions, opened once at start.
constexpr char MTD_UBOOT_PATH[] = "/dev/mtd-uboot";
constexpr char MTD_UBOOT_ENV_PATH[] = "/dev/mtd-ubootenv";
constexpr char MTD_DEVICE_TREE_PATH[] = "/dev/mtd-devicetree";
constexpr char MTD_KERNEL_PATH[] = "/dev/mtd-kernel";
constexpr char MTD_RFS_PATH[] = "/dev/mtd-rfs";
constexpr char MTD_RESCUE_PATH[] = "/dev/mtd-rescue";

// The I2C bus devices; "%d" is the bus number 0 or 1.
constexpr char I2C_BUS_PATH_FORMAT[] = "/dev/i2c-%d";

// What the debugger copy leaves for gunzip.
constexpr char GDB_ARCHIVE_PATH[] = "/tmp/gdb.gz";

// The RAM-backed /tmp: the working directory whenever no other one is needed.
constexpr char TMP_DIR[] = "/tmp";
// What the application archive unpacks to, looked for and run by the launch.
constexpr char APPLICATION_PATH[] = "/tmp/home/bin/mp.elf.strip";
constexpr char DISTRO_ID_PATH[] = "/tmp/home/bin/distro-id";
constexpr char INSTALL_SCRIPT_PATH[] = "/tmp/home/bin/install.sh";
constexpr char ENV_SETUP_PATH[] = "/tmp/home/bin/env-setup";
// The debugger as gunzip leaves it, and the wrapper that starts the application.
constexpr char GDB_PATH[] = "/tmp/gdb";
constexpr char BACKTRACE_PATH[] = "/bin/backtrace";
