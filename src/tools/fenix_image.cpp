// fenix-image: makes, joins, lists, checks and takes apart image sections and bundles on the developer's
// machine. Every file is read and written in pieces, so a file of any size takes little memory.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <getopt.h>
#include <new>
#include <string>
#include <vector>

#include "image/section.h"
#include "tools/fenix_image/archive.h"
#include "tools/fenix_image/files.h"
#include "tools/fenix_image/listing.h"

#ifndef FENIX_VERSION
#error "FENIX_VERSION is set by the build from the VERSION file"
#endif

namespace {

// Printed on standard output with status 0 for --help, -h or help. A missing or unknown command
// gets only the short hint of usage_error, on standard error with status 2.
const char *usage_main =
    "usage: fenix-image COMMAND [ARGS]\n"
    "       fenix-image --version\n"
    "\n"
    "Commands:\n"
    "  create   make one image section from a payload file\n"
    "  bundle   join sections into a bundle\n"
    "  info     list the sections of a bundle or a flash partition dump (--json for a program to read)\n"
    "  verify   check every section's CRC-32 and the bundle's layout\n"
    "  extract  write one section's payload, or the whole section, to a file or standard output\n"
    "\n"
    "'fenix-image COMMAND --help' describes each command. Options may come before or after the file\n"
    "arguments; '--' ends the options.\n";

// The limits in this text are enforced by separate checks in cmd_create (20 to 65535 for -H, 4
// payload bytes with a plain header, 256 with --boot-header), so a change there has to be carried
// over here by hand.
const char *usage_create =
    "usage: fenix-image create -t TYPE -V A.B.C.D [-H HDR_LEN] [--boot-header] [--strict] [-q] -o OUT\n"
    "                          PAYLOAD\n"
    "\n"
    "Writes to OUT one image section holding the bytes of PAYLOAD, with a valid CRC-32, and lists it on\n"
    "standard output as 'info' does (on standard error when OUT is '-').\n"
    "\n"
    "  -t, --type=TYPE           app, uboot, kernel, rfs, dft or diags; or a section type as a number\n"
    "                            (0x07475259, decimal also accepted) for a section of no known type;\n"
    "                            bit 31 must be clear\n"
    "  -V, --image-version=A.B.C.D\n"
    "                            the version, each part 0-255\n"
    "  -H, --header-len=HDR_LEN  an extended header of HDR_LEN bytes (20 to 65535); the payload starts\n"
    "                            there. Bytes 16-17 and 20 to HDR_LEN-1 of the header are written as 0.\n"
    "                            Without -H the header is the plain 16-byte form, and PAYLOAD must hold\n"
    "                            at least 4 bytes: every reader fetches a 20-byte header record, so a\n"
    "                            section of under 20 bytes at the end of a file is never read.\n"
    "  --boot-header             stamp a copy of the header's len, magic and id words at payload byte 240\n"
    "                            (bytes 244-255), as a boot loader payload carries it; the copy's crc\n"
    "                            word (bytes 240-243) keeps the payload's own bytes. The payload must\n"
    "                            hold at least 256 bytes.\n"
    "  --strict                  with -t app or -t diags, refuse a payload that draws a warning (below)\n"
    "  -q, --quiet               list nothing\n"
    "  -o, --output=OUT          the file to write; '-' is standard output. A device or FIFO is written\n"
    "                            in place; a symbolic link is followed and its target replaced, so the\n"
    "                            link stays. Any other file is written beside OUT under a temporary name\n"
    "                            and renamed into place, so a failed run leaves OUT as it was. OUT may not\n"
    "                            be PAYLOAD, under any name.\n"
    "\n"
    "With -t app or -t diags PAYLOAD is looked into as the board's launch will unpack it (a gzip-compressed\n"
    "tar archive, unpacked in /tmp), and each file the board reads that is missing or unusable gets a\n"
    "warning on standard error saying what the board will then do: home/bin/distro-id; for app\n"
    "home/bin/mp.elf.strip, for diags mpdiag.elf.strip (executable); home/bin/install.sh (executable when\n"
    "there), and home/bin/env-setup, which is read only when home/bin/install.sh is there.\n";

const char *usage_bundle =
    "usage: fenix-image bundle [-q] -o OUT SECTION...\n"
    "\n"
    "Writes to OUT the files SECTION... one after the other, byte for byte, with nothing between\n"
    "them: a bundle. The inputs are not checked; the sections of the bundle are listed on standard output\n"
    "as 'info' lists them (on standard error when OUT is '-'), and 'fenix-image verify OUT' checks them.\n"
    "\n"
    "  -q, --quiet       list nothing\n"
    "  -o, --output=OUT  the file to write, as with create; OUT may not be one of the SECTION files\n";

// The text holds literal sequences such as 0x%08x, so it has to go out through fputs, as
// read_options does. Given to printf as a format, it would fetch arguments that nobody passed.
const char *usage_info =
    "usage: fenix-image info [--json] FILE\n"
    "\n"
    "Walks FILE ('-': standard input) from byte 0 and lists its sections: a row of column names, one row\n"
    "per section, then the lines for how the file ends and a totals line:\n"
    "\n"
    "  #  OFFSET  TYPE  FORM  LEN  SIZE  VERSION  CRC\n"
    "\n"
    "  #        the section's number, 0 for the first (what 'extract -s' takes)\n"
    "  OFFSET   first byte of the section in FILE, decimal\n"
    "  TYPE     app, uboot, kernel, rfs, dft, diags; for a section of no known type its type\n"
    "           (magic with bit 31 cleared) as 0x%08x\n"
    "  FORM     plain (16-byte header) or ext:N (extended header of N bytes, N decimal)\n"
    "  LEN      payload length, decimal\n"
    "  SIZE     section size (header length + LEN), decimal, never wrapped to 32 bits\n"
    "  VERSION  the id word as a.b.c.d\n"
    "  CRC      the header's crc word as 0x%08x, then its verdict: good; bad (followed by \", computed\n"
    "           0x%08x\"); truncated when the section runs past the end of FILE (SIZE is what the header\n"
    "           gives); malformed when the header gives an impossible size (below 4, below the header\n"
    "           length, or beyond 32 bits). The walk stops after a truncated or malformed section.\n"
    "\n"
    "The lines after the rows:\n"
    "\n"
    "  partial: N bytes at offset OFFSET, too few for a section header\n"
    "           when 1 to 19 bytes are left after the last section\n"
    "  erased from offset OFFSET to the end\n"
    "           when a header of sixteen 0xFF bytes starts erased flash (every byte 0xFF) that runs to the\n"
    "           end of FILE, as in a flash partition dump; the walk ends there\n"
    "  total: N sections, B bytes, K bad\n"
    "           B is the sizes of the whole sections added up, K the sections that are not good\n"
    "\n"
    "A FILE whose first header lacks the section mark (bits 0-23 of magic are not 0x475259) is not an\n"
    "image section: that is said on standard error and nothing is listed (--json: sections is empty and\n"
    "image false). The exit status is 1 when FILE cannot be read or is not an image section, else 0,\n"
    "whatever the sections hold.\n"
    "\n"
    "  --json   print the same walk as one JSON object instead. Its fields stay as listed here;\n"
    "           new fields may be added, none is renamed or removed:\n"
    "\n"
    "    size      the size of FILE in bytes\n"
    "    sections  one object per section, in file order, each with every field below:\n"
    "      offset      first byte of the section in FILE\n"
    "      type        as TYPE above (a string)\n"
    "      magic       the magic word, bit 31 included; magic_hex: the same as \"0x%08x\"\n"
    "      form        \"plain\" or \"extended\"\n"
    "      header_len  16 for a plain header, hdr_len for an extended one\n"
    "      len         payload length\n"
    "      size        section size, as SIZE above\n"
    "      id          the id word; version: the same as \"a.b.c.d\"\n"
    "      crc         the crc word the header holds; crc_hex: the same as \"0x%08x\"\n"
    "      status      \"good\", \"bad\", \"truncated\" or \"malformed\", as CRC above\n"
    "    partial      the number of bytes left after the last section that are too few for a header\n"
    "                 record (1 to 19), else 0\n"
    "    erased_from  the offset where erased flash starts that runs to the end of FILE, else null\n"
    "    image        false when FILE is not an image section (sections is then empty), else true\n"
    "\n"
    "  Numbers are JSON integers, decimal; only FILE's size and a malformed section's size may pass\n"
    "  2^32.\n";

const char *usage_verify =
    "usage: fenix-image verify FILE\n"
    "\n"
    "Walks FILE ('-': standard input) as 'info' does and exits with status 0 only when FILE holds at\n"
    "least one section, every section's CRC-32 holds, and the last section ends exactly at the end of\n"
    "FILE or where erased flash starts that runs to its end (a flash partition dump). Prints\n"
    "\"FILE: N sections, all good\" on success (followed by \"; erased from offset N to the end\" for a\n"
    "dump); otherwise one line on standard error for each fault and exit status 1.\n";

const char *usage_extract =
    "usage: fenix-image extract [-s K] [--section-bytes] [--force] [-q] -o OUT FILE\n"
    "\n"
    "Writes the payload of one section of FILE ('-': standard input) to OUT, and lists that section on\n"
    "standard output as 'info' does (on standard error when OUT is '-').\n"
    "\n"
    "  -s, --section=K    the section: its number as 'info' lists it (0 for the first), or a type name\n"
    "                     (app, uboot, kernel, rfs, dft, diags) for the first section of that type.\n"
    "                     Default: the first application or diagnostics section, the one the board\n"
    "                     boots from a slot file.\n"
    "  --section-bytes    write the whole section, header included, instead of its payload\n"
    "  --force            write a section whose CRC-32 is bad, with a warning; without it such a\n"
    "                     section is refused (exit status 1)\n"
    "  -q, --quiet        list nothing\n"
    "  -o, --output=OUT   the file to write, as with create; '-' is standard output; OUT may not be FILE\n";

// run_command sets this before it calls a command and empties it again for an unknown one, so the
// hint names only a command that has a help text: 'fenix-image create --help' inside create,
// 'fenix-image --help' otherwise.
const char *command_name = "";  // for the hint after a usage error

// Returns 2 so that a caller can report and leave in one statement. Status 2 marks arguments that
// cannot be used; a file that cannot be read, written or accepted ends with 1.
int usage_error(const std::string &message) {
    fprintf(stderr, "fenix-image: %s\nTry 'fenix-image %s%s--help'.\n", message.c_str(), command_name,
            *command_name ? " " : "");
    return 2;
}

// The options of one command, read with getopt_long from argv[0] (the command's name) on; the operands
// left over come back in `operands`, in order. Returns -1 to go on, or the exit status: 0 after --help,
// 2 after a usage error.
struct OptionSpec {
    // read_options puts a ':' in front and an 'h' behind, so neither belongs in this string:
    // "t:V:H:o:q" reaches getopt_long as ":t:V:H:o:qh".
    const char *short_options;   // getopt's form, without the leading ':'
    // May be nullptr, as for verify, which has no options of its own; --help is still recognised
    // because read_options adds it.
    const struct option *longs;  // ends with a zeroed entry
    const char *usage;
};

// Each option goes to on_option with its value; a negative return goes on to the next option, any
// other ends the reading and becomes the exit status. The commands' callbacks only store what they
// get, so an option given twice keeps its last value, and required options are checked after the
// whole line is read. --help ends the reading where it stands, before those checks.
template <typename OnOption>
int read_options(int argc, char **argv, const OptionSpec &spec, OnOption on_option,
                 std::vector<const char *> *operands) {
    // The leading ':' makes getopt_long return ':' for an option that lacks its value and keep '?'
    // for the other errors; without it both would arrive as '?' and the two messages could not be
    // told apart.
    std::string shorts = std::string(":") + spec.short_options + "h";
    std::vector<struct option> longs;
    // The table's closing entry is deliberately not copied: getopt_long stops at the first zeroed
    // entry, so --help, added next, would never be found behind it.
    for (const struct option *o = spec.longs; o && o->name; o++) longs.push_back(*o);
    longs.push_back({"help", no_argument, nullptr, 'h'});
    longs.push_back({nullptr, 0, nullptr, 0});
    // Silences getopt's own messages; each error is reported once, through usage_error, with the
    // hint for the command.
    opterr = 0;
    // Scanning starts at the word after argv[0], which here is the command's name and not the
    // program's.
    optind = 1;
    int c;
    while ((c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr)) != -1) {
        if (c == 'h') {
            fputs(spec.usage, stdout);
            return 0;
        }
        // Only an option at the very end can lack its value, so it is the last word read.
        if (c == ':') return usage_error(std::string(argv[optind - 1]) + " needs a value");
        // Three mistakes arrive as '?', told apart by optopt. "--bogus" leaves it 0. "--json=1"
        // leaves 257, the value of OPT_JSON, which the loop finds in longs and turns into "--json
        // takes no value". "-x" leaves the character x, which matches no entry without a value, so
        // the message stays empty and the last branch fills it.
        if (c == '?') {
            std::string message;
            if (optopt == 0) {  // an unknown or ambiguous long option: the word just read
                message = "unknown option " + std::string(argv[optind - 1]);
            } else {
                // optopt is the option's value: a long option that takes none was given one ("--json=1"),
                // else an unknown short option.
                for (const struct option &o : longs)
                    if (o.name && o.val == optopt && o.has_arg == no_argument)
                        message = "--" + std::string(o.name) + " takes no value";
                if (message.empty()) message = "unknown option -" + std::string(1, char(optopt));
            }
            return usage_error(message);
        }
        // optarg is nullptr for an option without a value and otherwise points into argv, which
        // outlives every command, so the callbacks may keep the pointer without copying the text.
        int status = on_option(c, optarg);
        if (status >= 0) return status;
    }
    // getopt_long has moved the operands behind the options by now, keeping their order, so
    // everything from optind on is an operand. A lone "-" counts as one too, which is how a
    // standard input name gets through.
    for (int i = optind; i < argc; i++) operands->push_back(argv[i]);
    return -1;
}

// A whole decimal or 0x-prefixed number that fits in 32 bits.
bool parse_number(const char *text, uint32_t *value) {
    // Needed before strtoull, which skips a leading blank, accepts a sign and wraps a negative
    // number into a large unsigned one, and may return 0 with nothing left over for an empty text.
    if (!*text || *text == '-' || *text == '+' || *text == ' ') return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(text, &end, 0);
    // The value is read into 64 bits so that one too large for 32 is seen and refused instead of
    // cut: 0xFFFFFFFF passes, 0x100000000 does not. A non-zero *end refuses trailing characters,
    // as in "12k". *value is written only on success.
    if (errno || *end || v > 0xFFFFFFFFull) return false;
    *value = uint32_t(v);
    return true;
}

// Refuses, before anything is written, an output that is one of the inputs under any name.
bool output_is_not_an_input(const Output &out, const std::vector<const Input *> &inputs) {
    // Has to run after plan_output has filled out and before write_output: at that point the input
    // still has its contents, and refusing costs nothing. The callers end with status 2, since the
    // remedy is another argument.
    const Input *same = same_file(out, inputs);
    if (!same) return true;
    std::string output = out.kind == OUTPUT_STDOUT ? "standard output" : out.name;
    // When both were given by the same name, one name is enough in the message; otherwise both are
    // shown, because the user may not know that they lead to one file.
    if (same->name == out.name)
        fprintf(stderr,
                "fenix-image: %s is also an input: writing it would destroy it; choose another output\n",
                output.c_str());
    else
        fprintf(stderr,
                "fenix-image: %s is the same file as %s: writing it would destroy that input; choose another "
                "output\n",
                output.c_str(), same->shown.c_str());
    return false;
}

// Where the listing of what was written goes: standard output, unless the data itself went there.
FILE *summary_stream(const Output &out) { return out.kind == OUTPUT_STDOUT ? stderr : stdout; }

// The values must also differ from each other within a table: the commands' callbacks tell options
// apart by this number alone, and read_options looks a long option up by it for its "takes no
// value" message.
constexpr int OPT_BOOT_HEADER = 256;  // long options without a short form take values past any character
constexpr int OPT_JSON = 257;
constexpr int OPT_STRICT = 258;
constexpr int OPT_SECTION_BYTES = 259;
constexpr int OPT_FORCE = 260;

// With a null third field getopt_long returns the fourth, so --output and -o both reach the
// callback as 'o'. An option that has a short form must therefore be entered twice, here and in
// the short string that cmd_create passes to read_options.
const struct option create_options[] = {
    {"type", required_argument, nullptr, 't'},
    {"image-version", required_argument, nullptr, 'V'},
    {"header-len", required_argument, nullptr, 'H'},
    {"output", required_argument, nullptr, 'o'},
    {"boot-header", no_argument, nullptr, OPT_BOOT_HEADER},
    {"strict", no_argument, nullptr, OPT_STRICT},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

const struct option bundle_options[] = {
    {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},
    {nullptr, 0, nullptr, 0},
};

const struct option info_options[] = {
    {"json", no_argument, nullptr, OPT_JSON},
    {nullptr, 0, nullptr, 0},
};

const struct option extract_options[] = {
    {"section", required_argument, nullptr, 's'}, {"section-bytes", no_argument, nullptr, OPT_SECTION_BYTES},
    {"force", no_argument, nullptr, OPT_FORCE},   {"output", required_argument, nullptr, 'o'},
    {"quiet", no_argument, nullptr, 'q'},         {nullptr, 0, nullptr, 0},
};

// Looks into an application or diagnostics payload; warns, or with strict refuses (false).
bool payload_fit_for_board(const Source &section, uint32_t header_len, uint64_t payload_len, uint32_t type,
                           bool strict, const Input &payload, const char *out) {
    std::vector<std::string> problems;
    // A false result here ends the run with or without --strict. Only the findings collected in
    // problems depend on that option: they are warnings by default and grounds for refusal with
    // it.
    if (!check_archive(section, header_len, payload_len, type == MAGIC_DIAGS, &problems)) return false;
    for (const std::string &p : problems)
        fprintf(stderr, "fenix-image: %s%s: %s\n", strict ? "" : "warning: ", payload.shown.c_str(),
                p.c_str());
    // Tested after the loop, so that a strict refusal has already shown every problem and not just
    // the first.
    if (strict && !problems.empty()) {
        fprintf(stderr, "fenix-image: %s not written (--strict)\n", out);
        return false;
    }
    return true;
}

// Works from cheap to costly: arguments first, then the files and their sizes, then the look into
// the payload, and last the CRC over the whole section. write_output comes after all of these, so
// no refused payload is ever written to OUT.
int cmd_create(int argc, char **argv) {
    const char *type_arg = nullptr, *version = nullptr, *hdr_text = nullptr, *out_path = nullptr;
    bool boot_header = false, strict = false, quiet = false;
    std::vector<const char *> operands;
    int status = read_options(
        argc, argv, {"t:V:H:o:q", create_options, usage_create},
        [&](int c, const char *value) {
            if (c == 't') type_arg = value;
            if (c == 'V') version = value;
            if (c == 'H') hdr_text = value;
            if (c == 'o') out_path = value;
            if (c == 'q') quiet = true;
            if (c == OPT_BOOT_HEADER) boot_header = true;
            if (c == OPT_STRICT) strict = true;
            return -1;
        },
        &operands);
    if (status >= 0) return status;
    if (operands.size() > 1) return usage_error("only one PAYLOAD file is taken");
    if (!type_arg) return usage_error("-t TYPE is required");
    if (!version) return usage_error("-V A.B.C.D is required");
    if (!out_path) return usage_error("-o OUT is required");
    if (operands.empty()) return usage_error("a PAYLOAD file is required");
    const char *payload_path = operands[0];

    // A result of 0 means that the text is no known name, and only then is it tried as a number.
    // Bit 31 is refused there because it marks the extended form, which -H alone decides; it is
    // added to magic further down.
    uint32_t type = type_from_name(type_arg);
    if (!type && (!parse_number(type_arg, &type) || (type & MAGIC_EXTENDED)))
        return usage_error("unknown type \"" + std::string(type_arg) +
                           "\" (app, uboot, kernel, rfs, dft, diags, or a number with bit 31 clear)");
    uint32_t id = 0;
    if (!parse_version(version, &id))
        return usage_error("bad version \"" + std::string(version) + "\": expected A.B.C.D, each 0-255");
    // 0 stands for "no -H" from here on. That is unambiguous because a given length below 20 is
    // refused, and the upper bound is the largest value that the 16-bit field at header bytes
    // 18-19 can hold.
    uint32_t hdr_len = 0;
    if (hdr_text && (!parse_number(hdr_text, &hdr_len) || hdr_len < HEADER_RECORD_LEN || hdr_len > 65535))
        return usage_error("bad header length \"" + std::string(hdr_text) + "\": expected 20 to 65535");
    uint32_t header_len = hdr_len ? hdr_len : uint32_t(PLAIN_HEADER_LEN);
    // Header and payload together must fit in 32 bits, so the limit shrinks as the header grows:
    // 4294967279 bytes with the plain 16-byte header, 4294901760 with one of 65535 bytes.
    uint64_t max_payload = 0xFFFFFFFFu - header_len;

    Input payload;
    if (!open_input(payload_path, false, max_payload, &payload)) return 1;
    Output out;
    if (!plan_output(out_path, &out)) return 1;
    if (!output_is_not_an_input(out, {&payload})) return 2;

    // The len word below is made by casting payload.size to 32 bits; this check is what keeps that
    // cast from dropping bits and the section's full size from passing 32 bits.
    if (payload.size > max_payload) {
        fprintf(stderr,
                "fenix-image: %s holds %" PRIu64 " bytes, too many for a section (at most %" PRIu64
                " with a %" PRIu32 "-byte header)\n",
                payload_path, payload.size, max_payload, header_len);
        return 1;
    }
    // The copy is laid over payload bytes 244 to 255, so 240 + 16 = 256 bytes are the least that
    // contain it; a shorter payload would leave the patch reaching past the section's end.
    if (boot_header && payload.size < BOOT_HEADER_OFFSET + PLAIN_HEADER_LEN) {
        fprintf(stderr,
                "fenix-image: %s holds %" PRIu64
                " bytes; a boot loader payload needs at least %zu for the "
                "header copy at byte %zu\n",
                payload_path, payload.size, BOOT_HEADER_OFFSET + PLAIN_HEADER_LEN, BOOT_HEADER_OFFSET);
        return 1;
    }
    // A plain section under 20 bytes is shorter than the header record, so a walker that finds it at the
    // end of a file stops before it: it could never be installed or booted.
    if (!hdr_len && payload.size < HEADER_RECORD_LEN - PLAIN_HEADER_LEN) {
        // A 3-byte payload is refused, since 16 + 3 = 19 is one byte short; 4 bytes pass. With -H
        // 20 the header alone fills the record, so even an empty payload gets through.
        fprintf(stderr,
                "fenix-image: %s holds %" PRIu64
                " bytes; with a plain header the payload needs at least %zu, "
                "or the section is shorter than the %zu-byte header record readers fetch (-H 20 takes any "
                "payload)\n",
                payload_path, payload.size, HEADER_RECORD_LEN - PLAIN_HEADER_LEN, HEADER_RECORD_LEN);
        return 1;
    }

    // The section as pieces: the header built here, then the payload file with the boot loader's header
    // copy laid over it.
    std::vector<uint8_t> header(header_len, 0);
    // The same type gives two magic words: 0x07475259 stays as it is with a plain header and
    // becomes 0x87475259 with -H. Bytes 0-3, the crc word, stay zero until the CRC over everything
    // behind them is known.
    uint32_t magic = type | (hdr_len ? MAGIC_EXTENDED : 0);
    put_be32(&header[4], uint32_t(payload.size));
    put_be32(&header[8], magic);
    put_be32(&header[12], id);
    // Only an extended header has these bytes. A plain one is a vector of 16, and a write at index
    // 18 would fall outside it.
    if (hdr_len) put_be16(&header[18], uint16_t(hdr_len));
    Source section;
    section.add_bytes(header.data(), header.size());
    section.add_file(payload, 0, payload.size);
    if (boot_header) {
        // The copy of len, magic and id; its crc word is not compared by any reader.
        section.patch_at = header_len + BOOT_HEADER_OFFSET + 4;
        // Twelve bytes, header bytes 4 to 15. With a plain header they land at section byte 16 +
        // 240 + 4 = 260, which is payload byte 244. The patch has to be in place before source_crc
        // runs, so that the CRC is taken over the bytes that will be written.
        section.patch.assign(header.begin() + 4, header.begin() + 16);
    }

    // The check reads the assembled section rather than the payload file, and it runs for these
    // two types only, so --strict changes nothing for the others.
    if ((type == MAGIC_APP || type == MAGIC_DIAGS) &&
        !payload_fit_for_board(section, header_len, payload.size, type, strict, payload, out_path))
        return 1;

    // The running value starts with all bits set and source_crc updates it in place. The range
    // begins at byte 4 because bytes 0-3 hold the result; what comes out is stored as it is, with
    // no final inversion. cmd_extract must use the same start and range to reach the same value.
    uint32_t crc = 0xFFFFFFFFu;
    if (!source_crc(section, 4, section.size, &crc)) return 1;
    // The crc goes into header after section was built from it. This order relies on section
    // reading header's bytes in place, so header must stay alive and must not be resized until the
    // last read of section.
    put_be32(&header[0], crc);
    if (!write_output(out, section)) return 1;

    if (!quiet) {
        uint8_t record[HEADER_RECORD_LEN];
        // Reading the header back through section lists what was written, not what was meant to
        // be. The 20 bytes are there: an extended header has at least that many, and the size
        // check above ensures them for a plain one.
        if (!source_read(section, 0, record, sizeof record)) return 1;
        SectionRecord r = decode_section_record(record, sizeof record);
        ListedSection s = {};
        s.header = r.header;
        s.type = r.type;
        s.header_len = header_len;
        s.size = section.size;
        s.computed_crc = crc;
        // No second check is needed for this verdict: the crc word was set a few steps above from
        // the CRC of these same bytes.
        s.status = SECTION_GOOD;
        TextListing listing = {summary_stream(out), false, {}, {}, false};
        listing_add(listing, s);
        listing_finish(listing, WalkResult{}, false);
    }
    return 0;
}

// Joins the inputs without judging them: a section with a bad CRC, or an input that is no section
// at all, is still written, and the exit status stays 0. Only arguments that cannot be used and
// failures to read or write end it otherwise.
int cmd_bundle(int argc, char **argv) {
    const char *out_path = nullptr;
    bool quiet = false;
    std::vector<const char *> paths;
    auto on_option = [&](int c, const char *value) {
        if (c == 'o') out_path = value;
        if (c == 'q') quiet = true;
        return -1;
    };
    int status = read_options(argc, argv, {"o:q", bundle_options, usage_bundle}, on_option, &paths);
    if (status >= 0) return status;
    if (!out_path) return usage_error("-o OUT is required");
    if (paths.empty()) return usage_error("at least one SECTION file is required");
    // Sized once and never grown afterwards, because opened holds pointers to its elements;
    // appending to inputs inside the loop could move them and leave those pointers dangling.
    std::vector<Input> inputs(paths.size());
    std::vector<const Input *> opened;
    for (size_t i = 0; i < paths.size(); i++) {
        // All inputs are opened before the output is planned, so one missing file ends the run
        // before any byte of the bundle is written.
        if (!open_input(paths[i], false, UINT64_MAX, &inputs[i])) return 1;
        opened.push_back(&inputs[i]);
    }
    Output out;
    if (!plan_output(out_path, &out)) return 1;
    if (!output_is_not_an_input(out, opened)) return 2;
    Source bundle;
    // The order of the arguments is the order in the bundle. A file named twice is simply added
    // twice; only a match between OUT and an input is refused.
    for (const Input &in : inputs) bundle.add_file(in, 0, in.size);
    if (!write_output(out, bundle)) return 1;
    // Leaves before the walk below, so -q also drops the warning about a bundle that does not
    // start with a section.
    if (quiet) return 0;

    TextListing listing = {summary_stream(out), false, {}, {}, false};
    // The listing walks the input pieces again instead of reading OUT, which may be standard
    // output or a FIFO and could not be read back.
    WalkResult walked = walk_sections(bundle, [&](const ListedSection &s) {
        listing_add(listing, s);
        return true;
    });
    // OUT is already complete here; status 1 then says that it could not be listed, not that the
    // writing failed.
    if (!walked.read_ok) return 1;
    listing_finish(listing, walked, false);
    if (walked.tail == TAIL_NOT_IMAGE)
        fprintf(stderr,
                "fenix-image: warning: %s is not an image section: its first header's magic 0x%08x lacks the "
                "section mark 0x%06x\n",
                out_path, walked.first_magic, MAGIC_BASE);
    return 0;
}

// Reads the options of info or verify and their single FILE; nullptr (with the exit status in *status)
// when there is nothing to walk.
const char *single_file(int argc, char **argv, const OptionSpec &spec, bool *json, int *status) {
    std::vector<const char *> operands;
    *status = read_options(
        argc, argv, spec,
        [&](int c, const char *) {
            // verify shares this callback, but its option table has no --json, so getopt_long
            // refuses the option before it gets here and *json keeps the caller's false.
            if (c == OPT_JSON) *json = true;
            return -1;
        },
        &operands);
    if (*status >= 0) return nullptr;
    if (operands.size() != 1) {
        *status = usage_error("expected exactly one FILE");
        return nullptr;
    }
    // Points into argv and not into operands, so it stays valid after the vector is gone. *status
    // is -1 on this path; the callers look at it only after nullptr.
    return operands[0];
}

void say_not_an_image(const Input &in, const WalkResult &walked) {
    fprintf(stderr,
            "fenix-image: %s is not an image section: its first header's magic 0x%08x lacks the section mark "
            "0x%06x\n",
            in.shown.c_str(), walked.first_magic, MAGIC_BASE);
}

int cmd_info(int argc, char **argv) {
    bool json = false;
    int status = 0;
    const char *path = single_file(argc, argv, {"", info_options, usage_info}, &json, &status);
    if (!path) return status;
    Input in;
    if (!open_input(path, true, UINT64_MAX, &in)) return 1;
    Source source;
    source.add_file(in, 0, in.size);
    TextListing listing = {stdout, true, {}, {}, false};
    // The object is opened before the walk because sections are printed as they are found rather
    // than collected; json_end closes it with the fields that are known only once the walk is
    // over.
    if (json) json_begin(stdout, source.size);
    WalkResult walked = walk_sections(source, [&](const ListedSection &s) {
        if (json)
            json_section(stdout, s);
        else
            listing_add(listing, s);
        return true;
    });
    if (!walked.read_ok) return 1;
    // JSON output is closed even when FILE is no image, so a program still gets a whole object,
    // with no sections in it. The text form prints nothing in that case and leaves the explanation
    // to standard error.
    if (json)
        json_end(stdout, walked);
    else if (walked.tail != TAIL_NOT_IMAGE)
        listing_finish(listing, walked, true);
    if (walked.tail == TAIL_NOT_IMAGE) {
        say_not_an_image(in, walked);
        return 1;
    }
    return 0;
}

// Keeps going after a fault, so one run reports everything the walk can reach. Faults are counted
// from two sources, the sections and the end of the file, and a single one is enough for status 1.
int cmd_verify(int argc, char **argv) {
    bool json = false;
    int status = 0;
    const char *path = single_file(argc, argv, {"", nullptr, usage_verify}, &json, &status);
    if (!path) return status;
    Input in;
    if (!open_input(path, true, UINT64_MAX, &in)) return 1;
    Source source;
    source.add_file(in, 0, in.size);
    const char *name = in.shown.c_str();
    uint64_t faults = 0;
    WalkResult walked = walk_sections(source, [&](const ListedSection &s) {
        std::string type = type_text(s.type);
        if (s.status == SECTION_MALFORMED)
            fprintf(stderr,
                    "%s: section at offset %" PRIu64 " has an impossible size (len %" PRIu32
                    ", header length %" PRIu32 ", size %" PRIu64 ")\n",
                    name, s.offset, s.header.len, s.header_len, s.size);
        if (s.status == SECTION_TRUNCATED)
            fprintf(stderr,
                    "%s: section at offset %" PRIu64 " needs %" PRIu64 " bytes but only %" PRIu64
                    " are left\n",
                    name, s.offset, s.size, source.size - s.offset);
        if (s.status == SECTION_BAD)
            fprintf(stderr, "%s: section at offset %" PRIu64 " (%s) has crc 0x%08x, computed 0x%08x\n", name,
                    s.offset, type.c_str(), s.header.crc, s.computed_crc);
        // Counted once per section, whichever of the three messages above was printed; a section
        // has one status, so no two of them can appear for it.
        if (s.status != SECTION_GOOD) faults++;
        return true;
    });
    if (!walked.read_ok) return 1;
    if (walked.tail == TAIL_NOT_IMAGE) {
        fprintf(stderr,
                "%s: not an image section: its first header's magic 0x%08x lacks the section mark 0x%06x\n",
                name, walked.first_magic, MAGIC_BASE);
        return 1;
    }
    // Leftover bytes are a fault even when every section is good, since the last one must end
    // where the file does. With sections ending at 1000 in a file of 1010 bytes, the message
    // reports 10 bytes at offset 1000.
    if (walked.tail == TAIL_PARTIAL) {
        fprintf(stderr, "%s: %" PRIu64 " bytes at offset %" PRIu64 " are too few for a section header\n",
                name, source.size - walked.tail_at, walked.tail_at);
        faults++;
    }
    // Erased flash at the end is normal for a partition dump, so it adds no fault and only extends
    // the final message.
    std::string erased;
    if (walked.tail == TAIL_ERASED)
        erased = "; erased from offset " + std::to_string(walked.tail_at) + " to the end";
    // With no section and no fault nothing has been said yet, so the reason is given here, as for
    // a partition erased from its first byte. A file of 10 stray bytes has already had its message
    // from the partial tail and goes on to the plain status 1.
    if (walked.sections == 0 && faults == 0) {
        fprintf(stderr, "%s: holds no section%s\n", name, erased.c_str());
        return 1;
    }
    if (faults) return 1;
    printf("%s: %" PRIu64 " %s, all good%s\n", name, walked.sections,
           walked.sections == 1 ? "section" : "sections", erased.c_str());
    return 0;
}

// Which section extract takes.
struct SectionChoice {
    // BOOTED is what remains when -s is not given; number and type are looked at only when by
    // names them.
    enum { BOOTED, NUMBER, TYPE } by = BOOTED;
    uint64_t number = 0;
    uint32_t type = 0;
};

// Looks at position and type alone, never at the section's condition. A damaged first match is
// therefore chosen and then refused by cmd_extract; it is not passed over for a good one further
// on. Types are compared with bit 31 already cleared, so plain and extended sections match alike.
bool chooses(const SectionChoice &choice, const ListedSection &s) {
    if (choice.by == SectionChoice::NUMBER) return s.index == choice.number;
    if (choice.by == SectionChoice::TYPE) return s.type == choice.type;
    // The board's slot scan takes the first application or diagnostics section, whichever comes first.
    return s.type == MAGIC_APP || s.type == MAGIC_DIAGS;
}

// Finds one section, makes sure that its bytes are really there, compares its CRC and only then
// writes. --force gets past the CRC comparison alone.
int cmd_extract(int argc, char **argv) {
    const char *out_path = nullptr, *section_arg = nullptr;
    bool whole = false, force = false, quiet = false;
    std::vector<const char *> operands;
    int status = read_options(
        argc, argv, {"s:o:q", extract_options, usage_extract},
        [&](int c, const char *value) {
            if (c == 's') section_arg = value;
            if (c == 'o') out_path = value;
            if (c == 'q') quiet = true;
            if (c == OPT_SECTION_BYTES) whole = true;
            if (c == OPT_FORCE) force = true;
            return -1;
        },
        &operands);
    if (status >= 0) return status;
    if (!out_path) return usage_error("-o OUT is required");
    if (operands.size() != 1) return usage_error("expected exactly one FILE");
    SectionChoice choice;
    if (section_arg) {
        uint32_t number = 0;
        // Names are tried first and 0 means "no such name"; anything else must be a number that
        // starts with a digit. So "kernel" selects by type, "2" the third section, and "-1" is a
        // usage error.
        if ((choice.type = type_from_name(section_arg)) != 0)
            choice.by = SectionChoice::TYPE;
        else if (parse_number(section_arg, &number) && section_arg[0] >= '0' && section_arg[0] <= '9') {
            choice.by = SectionChoice::NUMBER;
            choice.number = number;
        } else {
            return usage_error("bad section \"" + std::string(section_arg) +
                               "\": a section number from 0, or app, uboot, kernel, rfs, dft or diags");
        }
    }

    Input in;
    if (!open_input(operands[0], true, UINT64_MAX, &in)) return 1;
    Output out;
    if (!plan_output(out_path, &out)) return 1;
    if (!output_is_not_an_input(out, {&in})) return 2;
    Source source;
    source.add_file(in, 0, in.size);
    const char *name = in.shown.c_str();

    bool found = false;
    ListedSection chosen = {};
    WalkResult walked = walk_sections(
        source,
        [&](const ListedSection &s) {
            // Returning true asks for the next section, false ends the walk at the first match.
            // chosen is a copy because s belongs to the walk.
            if (!chooses(choice, s)) return true;
            found = true;
            chosen = s;
            return false;
        },
        false);
    if (!walked.read_ok) return 1;
    if (walked.tail == TAIL_NOT_IMAGE) {
        say_not_an_image(in, walked);
        return 1;
    }
    // Only here may walked.sections be printed as the file's count: nothing matched, so the
    // callback never cut the walk short. A truncated or malformed section does end it, so a number
    // beyond such a section is reported as missing.
    if (!found) {
        if (choice.by == SectionChoice::NUMBER)
            fprintf(stderr, "fenix-image: %s holds %" PRIu64 " %s: there is no section %" PRIu64 "\n", name,
                    walked.sections, walked.sections == 1 ? "section" : "sections", choice.number);
        else if (choice.by == SectionChoice::TYPE)
            fprintf(stderr, "fenix-image: %s holds no %s section\n", name, type_text(choice.type).c_str());
        else
            fprintf(stderr, "fenix-image: %s holds no application or diagnostics section\n", name);
        return 1;
    }
    std::string what = "section " + std::to_string(chosen.index) + " (" + type_text(chosen.type) +
                       ") at offset " + std::to_string(chosen.offset);
    // This and the next check must come before the CRC: both source_crc and source_range are given
    // the size from the header. A section at 1000 that needs 500 bytes in a file of 1200 has only
    // 200 left, and --force cannot supply the rest.
    if (chosen.status == SECTION_TRUNCATED) {
        fprintf(stderr,
                "fenix-image: %s of %s is truncated: it needs %" PRIu64 " bytes, %" PRIu64 " are left\n",
                what.c_str(), name, chosen.size, source.size - chosen.offset);
        return 1;
    }
    if (chosen.status == SECTION_MALFORMED) {
        fprintf(stderr, "fenix-image: %s of %s has an impossible size (%" PRIu64 ")\n", what.c_str(), name,
                chosen.size);
        return 1;
    }
    // Same start value and same range as in cmd_create. For a section at offset 1000 with a
    // 16-byte header and len 104, the size is 120 and the CRC covers bytes 1004 to 1119.
    uint32_t crc = 0xFFFFFFFFu;
    if (!source_crc(source, chosen.offset + 4, chosen.offset + chosen.size, &crc)) return 1;
    chosen.computed_crc = crc;
    if (crc != chosen.header.crc) {
        // Set even when the section is going to be written by --force, so that the listing at the
        // end shows the bad verdict along with the computed value.
        chosen.status = SECTION_BAD;
        if (!force) {
            fprintf(
                stderr,
                "fenix-image: %s of %s has a bad CRC (0x%08x, computed 0x%08x): not written (--force writes "
                "it anyway)\n",
                what.c_str(), name, chosen.header.crc, crc);
            return 1;
        }
        fprintf(stderr,
                "fenix-image: warning: %s of %s has a bad CRC (0x%08x, computed 0x%08x); written (--force)\n",
                what.c_str(), name, chosen.header.crc, crc);
    }
    // In the example above --section-bytes takes 120 bytes from 1000, and the default takes 104
    // from 1016. Adding header_len rather than a fixed 16 is what skips the whole of an extended
    // header.
    Source part = whole ? source_range(source, chosen.offset, chosen.size)
                        : source_range(source, chosen.offset + chosen.header_len, chosen.header.len);
    if (!write_output(out, part)) return 1;
    if (!quiet) {
        TextListing listing = {summary_stream(out), false, {}, {}, false};
        listing_add(listing, chosen);
        listing_finish(listing, WalkResult{}, false);
    }
    return 0;
}

}  // namespace

namespace {

// The command is looked for in argv[1] only; options of a command cannot stand before its name.
// Each branch hands back an exit status, which main returns unchanged.
int run_command(int argc, char **argv) {
    if (argc < 2) return usage_error("a COMMAND is required: create, bundle, info, verify or extract");
    std::string cmd = argv[1];
    if (cmd == "--help" || cmd == "-h" || cmd == "help") {
        fputs(usage_main, stdout);
        return 0;
    }
    if (cmd == "--version") {
        printf("fenix-image (fenixboot) %s\n", FENIX_VERSION);
        return 0;
    }
    // The command's own options are read from its name on, as getopt reads a program's from argv[0].
    int sub_argc = argc - 1;
    // For "fenix-image create -q" the command sees argv[0] as "create" and argv[1] as "-q", which
    // is why read_options can start at index 1.
    char **sub_argv = argv + 1;
    command_name = argv[1];
    if (cmd == "create") return cmd_create(sub_argc, sub_argv);
    if (cmd == "bundle") return cmd_bundle(sub_argc, sub_argv);
    if (cmd == "info") return cmd_info(sub_argc, sub_argv);
    if (cmd == "verify") return cmd_verify(sub_argc, sub_argv);
    if (cmd == "extract") return cmd_extract(sub_argc, sub_argv);
    // Emptied again so that the hint points to the general help; 'fenix-image bogus --help' would
    // only fail in the same way.
    command_name = "";
    return usage_error("unknown command \"" + cmd + "\"");
}

}  // namespace

int main(int argc, char **argv) {
    // Every buffer is small, but a tight memory limit can still refuse one: that is a message, not an abort.
    try {
        return run_command(argc, argv);
    } catch (const std::bad_alloc &) {
        // This handler has to stand before the one for std::exception, the base class of
        // bad_alloc, or it would never be reached. Its message is a fixed text, so the program
        // itself needs no further memory to report the shortage.
        fprintf(stderr, "fenix-image: out of memory\n");
    } catch (const std::exception &e) {
        fprintf(stderr, "fenix-image: %s\n", e.what());
    }
    // Reached only after one of the two handlers, so both end with 1, the status of a failed run,
    // and not with the 2 of a usage error.
    return 1;
}
