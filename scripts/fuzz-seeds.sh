#!/usr/bin/env bash
# Makes the seed corpora of the fuzz targets (tests/fuzz/) in OUT_DIR/<target>/: image sections and
# bundles made by fenix-image for the readers of sections, short texts and key streams for the others.
# Nothing here is committed as a binary file; scripts/fuzz.sh runs this before every fuzzing run.
#   usage: scripts/fuzz-seeds.sh FENIX_IMAGE OUT_DIR
set -euo pipefail
fenix_image=$1
out=$2
rm -rf "$out"
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Small payloads with some structure: an application archive with the files the launch reads (a gzip'd
# tar, so fenix-image has nothing to warn about), a counted run of bytes, and a boot loader payload long
# enough for its header copy at byte 240.
mkdir -p "$work/archive/home/bin"
echo "fenixboot fuzz seed" > "$work/archive/home/bin/distro-id"
printf '#!/bin/sh\n' > "$work/archive/home/bin/mp.elf.strip"
printf '#!/bin/sh\n' > "$work/archive/mpdiag.elf.strip"
chmod 755 "$work/archive/home/bin/mp.elf.strip" "$work/archive/mpdiag.elf.strip"
tar -C "$work/archive" --mtime=@0 --owner=0 --group=0 --numeric-owner -cf - home mpdiag.elf.strip |
    gzip -n -c > "$work/gz"
seq 1 200 | tr -d '\n' | head -c 300 > "$work/bytes"
head -c 320 /dev/zero | tr '\0' 'U' > "$work/uboot_payload"

section() {  # NAME TYPE [fenix-image options] PAYLOAD
    local name=$1 type=$2
    shift 2
    "$fenix_image" create -t "$type" -V 1.2.10.11 "$@" -o "$work/$name" >/dev/null
}
section app app "$work/gz"
section app_ext app -H 64 "$work/gz"
section diags diags "$work/gz"
section diags_ext diags -H 24 "$work/gz"
section uboot uboot --boot-header "$work/uboot_payload"
section kernel kernel -H 64 "$work/bytes"
section rfs rfs "$work/bytes"
section dft dft "$work/bytes"
section unknown 0x07475259 "$work/bytes"
bundle() {  # NAME SECTION...
    local name=$1
    shift
    local files=()
    for s in "$@"; do files+=("$work/$s"); done
    "$fenix_image" bundle -o "$work/$name" "${files[@]}" >/dev/null
}
bundle kernel_app kernel app
bundle unknown_app unknown app
bundle boot_bundle uboot kernel rfs dft diags
bundle full uboot kernel unknown rfs dft diags app_ext
bundle two_apps app app_ext
# A bundle whose fourth section (the root filesystem) has a bad checksum, and one cut short inside its
# last section.
cp "$work/full" "$work/corrupt"
offset=$(( $(stat -c %s "$work/uboot") + $(stat -c %s "$work/kernel") + $(stat -c %s "$work/unknown") + 30 ))
printf 'X' | dd of="$work/corrupt" bs=1 seek="$offset" conv=notrunc status=none
head -c $(( $(stat -c %s "$work/kernel_app") - 5 )) "$work/kernel_app" > "$work/cut_short"

seed() {  # TARGET FILE...
    local target=$1
    shift
    mkdir -p "$out/$target"
    for f in "$@"; do cp "$work/$f" "$out/$target/$f"; done
}
seed slot_scan app app_ext diags kernel_app unknown_app full two_apps corrupt cut_short
seed install app app_ext diags_ext uboot kernel_app boot_bundle full two_apps corrupt cut_short unknown_app
seed rescue_image app app_ext diags diags_ext kernel
seed gdb_header app app_ext diags_ext uboot

text() {  # TARGET NAME printf-FORMAT
    mkdir -p "$out/$1"
    # shellcheck disable=SC2059
    printf "$3" > "$out/$1/$2"
}
# The environment region as parse_uboot_env hands it over: entries ended by NUL bytes, then erased flash.
text uboot_env debug 'gdb=off\0gdbserver=on\0gdbport=80\0shell=on\0memchk=on\0\377\377\377\377'
text uboot_env rescue 'bootcmd=run x\0diagnostics=rescue\0myshell=on\0\0\0'
text uboot_env diags 'diagnostics=diags\0gdbport=\0baudrate=115200\0gdb=one\0'
text env_setup pairs 'A 1\nB\n'
text env_setup spaced '\tPATH /bin:/usr/bin\n\nLD_PRELOAD  libx.so\r\nLONG '
head -c 600 /dev/zero | tr '\0' 'n' >> "$out/env_setup/spaced"
text version plain '1.2.10.11'
text version edges '255.0.0.255'
text version wide '001.2.3.4'
text version over '256.1.1.1'
# The line editor's input: the buffer size as the first byte (128 for most questions, 18 for the MAC
# address), then the keys.
text line_editor insert '\200abc\002\002X\r'
text line_editor delete '\200abcd\001\006\004\002\010\177\r'
text line_editor arrows '\022ab\033[1;5C\033[D\033[A\033x\033\177\033[\033[q\r'
text line_editor break '\200typed text\003'
text line_editor mac '\02200:11:22:33:44:55:66\r'
# The management port's address question: its flags as the first byte (1 required, 2 tested), then keys.
text ip_address good '\003192.168.1.10\r'
text ip_address refused '\00310.0.0.256\r0.1.2.3\r240.0.0.1\r10.1\r'
text ip_address optional '\000\r'
# The MAC address question's keys.
text mac_address good '00:11:22:33:44:55\r'
text mac_address short '0:1:2:3:4:5\r'
text mac_address wide '1ff:2:3:4:5:6\rzz\rq\r'
# The XMODEM receiver's line: two bytes that place one silence (after byte 8 * a, (b + 1) * 50 ms), then
# what a sender transmits: 1K and 128-byte blocks with their CRC-16, a block sent twice, a block with a bad
# CRC before its good copy, EOT twice; and a sender that cancels.
mkdir -p "$out/xmodem"
/usr/bin/python3 - "$out/xmodem" <<'PY'
import sys

def crc16(data):
    crc = 0
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = (crc << 1 ^ 0x1021 if crc & 0x8000 else crc << 1) & 0xFFFF
    return crc

def block(number, data, bad=False):
    size = 1024 if len(data) > 128 else 128
    data = data.ljust(size, b"\x1a")
    crc = crc16(data) ^ (1 if bad else 0)
    return bytes([2 if size == 1024 else 1, number, 255 - number]) + data + bytes([crc >> 8, crc & 0xFF])

payload = bytes(range(256)) * 5
one, two = block(1, payload[:1024]), block(2, payload[1024:1100])
eot = b"\x04\x04"
seeds = {
    "good": b"\xff\x00" + one + two + eot,
    "resent": b"\xff\x00" + one + one + two + eot,
    "bad_crc": b"\xff\x00" + block(1, payload[:1024], bad=True) + one + eot,
    "cancel": b"\xff\x00\x18\x18",
    "silence": b"\x81\x1d" + one + two + eot,
}
for name, data in seeds.items():
    with open(f"{sys.argv[1]}/{name}", "wb") as f:
        f.write(data)
PY
