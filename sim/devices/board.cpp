// Reading board.json (a small flat JSON object written by `boardsim new`) and parsing fault specs.
#include "board.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>

// Turns two kinds of text into plain structs: the board's JSON into a BoardConfig, and one fault
// spec at a time into entries of a Faults. The JSON side is a recursive descent over text held in
// memory, with a JsonReader carrying the position, the numbers found and the error through every
// step. load_board_config then looks up the values it needs by dotted path, so extra keys are
// ignored. parse_fault splits the spec at its colons and tries one form after another. The order
// of this array is also the order of BoardConfig::partitions.
const char *const kPartitionNames[7] = {"uboot", "ubootenv", "devicetree", "kernel",
                                        "rfs",   "rescue",   "user-char"};

namespace {

// Deleter for the unique_ptr in load_board_config, so every return there closes the file.
// unique_ptr does not call it for a null pointer, so a failed fopen never reaches fclose.
struct FileCloser {
    void operator()(FILE *f) const { fclose(f); }
};

// Just enough JSON for board.json: objects, strings, non-negative integers; other values are skipped.
// Integers land in numbers under their dotted path ("partitions.kernel").
struct JsonReader {
    // A reference, not a copy: the string must outlive the reader.
    const std::string &text;
    // Index of the next unread byte; it only moves forward, as nothing here backtracks.
    size_t pos = 0;
    std::map<std::string, uint64_t> numbers;
    std::string error;
};

void skip_space(JsonReader &r) {
    while (r.pos < r.text.size() && isspace(static_cast<unsigned char>(r.text[r.pos]))) r.pos++;
}

// Consumes c after any white space. On a mismatch pos stays at the offending byte, which is the
// byte the message names.
bool expect(JsonReader &r, char c) {
    skip_space(r);
    if (r.pos < r.text.size() && r.text[r.pos] == c) {
        r.pos++;
        return true;
    }
    r.error = std::string("expected '") + c + "' at byte " + std::to_string(r.pos);
    return false;
}

// Escapes are not decoded: the backslash is dropped and the next character kept, so \" gives a
// plain quote. A string with no closing quote runs to the end of the text and fails in the last
// expect.
bool read_string(JsonReader &r, std::string &out) {
    if (!expect(r, '"')) return false;
    out.clear();
    while (r.pos < r.text.size() && r.text[r.pos] != '"') {
        // The bound matters when a backslash is the last byte: it is then kept as an ordinary
        // character, and pos stops at the end instead of passing it.
        if (r.text[r.pos] == '\\' && r.pos + 1 < r.text.size()) r.pos++;
        out += r.text[r.pos++];
    }
    return expect(r, '"');
}

// Declared ahead because objects and arrays call it for their contents and it calls them in turn.
bool read_value(JsonReader &r, const std::string &path, int depth);

bool read_object(JsonReader &r, const std::string &path, int depth) {
    if (!expect(r, '{')) return false;
    skip_space(r);
    if (r.pos < r.text.size() && r.text[r.pos] == '}') {
        r.pos++;
        return true;
    }
    for (;;) {
        std::string key;
        if (!read_string(r, key) || !expect(r, ':')) return false;
        // At the top the path is empty, so a key stands alone; inside "partitions" the key
        // "kernel" becomes "partitions.kernel", the form load_board_config looks up.
        if (!read_value(r, path.empty() ? key : path + "." + key, depth + 1)) return false;
        skip_space(r);
        if (r.pos < r.text.size() && r.text[r.pos] == ',') {
            r.pos++;
            continue;
        }
        // After a comma the loop insists on another key, so {"a":1,} fails in read_string.
        return expect(r, '}');
    }
}

bool read_array(JsonReader &r, int depth) {
    if (!expect(r, '[')) return false;
    skip_space(r);
    if (r.pos < r.text.size() && r.text[r.pos] == ']') {
        r.pos++;
        return true;
    }
    for (;;) {
        // With an empty path, a number that is a direct element is parsed but not stored.
        if (!read_value(r, "", depth + 1)) return false;
        skip_space(r);
        if (r.pos < r.text.size() && r.text[r.pos] == ',') {
            r.pos++;
            continue;
        }
        return expect(r, ']');
    }
}

bool read_value(JsonReader &r, const std::string &path, int depth) {
    // Bounds the recursion, so a long run of opening brackets ends in an error rather than a stack
    // overflow. The outermost value has depth 0; one inside 17 containers is refused.
    if (depth > 16) {
        r.error = "nested too deeply";
        return false;
    }
    skip_space(r);
    if (r.pos >= r.text.size()) {
        r.error = "unexpected end";
        return false;
    }
    char c = r.text[r.pos];
    if (c == '{') return read_object(r, path, depth);
    if (c == '[') return read_array(r, depth);
    if (c == '"') {
        std::string ignored;
        return read_string(r, ignored);
    }
    // A minus sign is refused further down. For 0.5 the loop stops at the point, and the enclosing
    // object or array then fails on it.
    if (isdigit(static_cast<unsigned char>(c))) {
        uint64_t value = 0;
        while (r.pos < r.text.size() && isdigit(static_cast<unsigned char>(r.text[r.pos]))) {
            value = value * 10 + static_cast<uint64_t>(r.text[r.pos] - '0');
            r.pos++;
        }
        // If a key occurs twice, the later number wins.
        if (!path.empty()) r.numbers[path] = value;
        return true;
    }
    for (const char *word : {"true", "false", "null"}) {
        size_t len = strlen(word);
        if (r.text.compare(r.pos, len, word) == 0) {
            r.pos += len;
            return true;
        }
    }
    r.error = "unexpected value at byte " + std::to_string(r.pos);
    return false;
}

// Nine digits at most, so the largest value, 999999999, fits even a 32-bit unsigned long and stoul
// cannot throw. Zero is refused because requests are counted from 1.
bool parse_count(const std::string &text, unsigned long &n) {
    if (text.empty() || text.size() > 9) return false;
    for (char c : text)
        if (!isdigit(static_cast<unsigned char>(c))) return false;
    n = std::stoul(text);
    return n >= 1;
}

bool is_partition(const std::string &name) {
    for (const char *p : kPartitionNames)
        if (name == p) return true;
    return false;
}

// Empty pieces are kept, so the result has one part more than there are separators: "a::b" gives
// "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> split(const std::string &text, char sep) {
    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t end = text.find(sep, start);
        parts.push_back(text.substr(start, end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

}  // namespace

// Use config only after true: when a partition size is missing, erase_size and the partitions
// before it have already been stored.
bool load_board_config(const std::string &board_dir, BoardConfig &config, std::string &error) {
    std::string path = board_dir + "/board.json";
    std::unique_ptr<FILE, FileCloser> f(fopen(path.c_str(), "r"));
    if (!f) {
        error = "cannot read " + path + ": " + strerror(errno) + " (make the board with `boardsim new`)";
        return false;
    }
    std::string text;
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, f.get())) > 0) text.append(chunk, got);

    JsonReader r{text, 0, {}, {}};
    if (!read_value(r, "", 0)) {
        error = path + ": " + r.error;
        return false;
    }
    auto erase = r.numbers.find("erase_size");
    // Checked while still 64 bits wide, so the narrowing cast below cannot change the value.
    if (erase == r.numbers.end() || erase->second > UINT32_MAX) {
        error = path + ": no erase_size";
        return false;
    }
    config.erase_size = static_cast<uint32_t>(erase->second);
    config.partitions.clear();
    for (const char *name : kPartitionNames) {
        auto size = r.numbers.find(std::string("partitions.") + name);
        if (size == r.numbers.end()) {
            error = path + ": no size for partition " + name;
            return false;
        }
        config.partitions.push_back({name, size->second});
    }
    return true;
}

// Specs add up over calls. Once a form's leading words match, its branch returns, so a bad count
// gets that form's own message instead of the general one at the end.
bool parse_fault(const std::string &spec, Faults &faults, std::string &error) {
    std::vector<std::string> fields = split(spec, ':');
    if (fields.size() == 2 && fields[0] == "absent") {
        if (!is_partition(fields[1]) && fields[1] != "i2c-0" && fields[1] != "i2c-1") {
            error = "fault " + spec + ": absent: takes a partition, i2c-0 or i2c-1";
            return false;
        }
        faults.absent.insert(fields[1]);
        return true;
    }
    if (spec == "eeprom:silent") {
        faults.eeprom_silent = true;
        return true;
    }
    if (fields.size() == 2 && fields[1] == "size0" && is_partition(fields[0])) {
        faults.size0.insert(fields[0]);
        return true;
    }
    if (fields.size() == 3 && (fields[0] == "i2c-0" || fields[0] == "i2c-1") && fields[1] == "transfer") {
        unsigned long n = 0;
        if (!parse_count(fields[2], n)) {
            error = "fault " + spec + ": the transfer number must be a whole number from 1";
            return false;
        }
        // Character 4 of "i2c-1" is the bus digit, so i2c-1:transfer:3 is stored as {1, 3}.
        faults.i2c_nak.insert({fields[0][4] - '0', n});
        return true;
    }
    if (fields.size() == 3 && fields[0] == "cut" && fields[1] == "flash") {
        // Parsed straight into the single field, so a later cut:flash replaces an earlier one.
        if (!parse_count(fields[2], faults.cut_flash)) {
            error = "fault " + spec + ": the request number must be a whole number from 1";
            return false;
        }
        return true;
    }
    if (fields.size() >= 4 && fields[0] == "cut" && fields[1] == "user") {
        // The file may hold colons itself: the byte count (or fsync, rename) is the last field.
        size_t last = spec.rfind(':');
        // 9 is the length of "cut:user:". In cut:user:images/image1:4096 the last colon is at 22,
        // so the file is the 13 characters from 9 and the count is "4096".
        std::string file = spec.substr(9, last - 9), count = spec.substr(last + 1);
        // Twelve digits keep stoull within range. Unlike the request numbers, a byte count of 0 is
        // accepted.
        bool digits = !count.empty() && count.size() <= 12;
        for (char c : count) digits = digits && isdigit(static_cast<unsigned char>(c));
        bool step = count == "fsync" || count == "rename";
        // The added slashes let one search find ".." at the start, middle or end: "../x" becomes
        // "/../x/" and is refused, while "a..b" passes.
        bool inside = !file.empty() && file[0] != '/' && ("/" + file + "/").find("/../") == std::string::npos;
        if ((!digits && !step) || !inside) {
            error =
                "fault " + spec +
                ": expected cut:user:FILE:BYTES, cut:user:FILE:fsync or cut:user:FILE:rename, FILE a path "
                "under /user (images/image1), BYTES a whole number";
            return false;
        }
        UserCut cut;
        cut.file = file;
        if (digits)
            cut.bytes = std::stoull(count);
        else
            cut.at = count == "fsync" ? UserCut::At::fsync : UserCut::At::rename;
        faults.cut_user.push_back(cut);
        return true;
    }
    if (fields.size() == 3 && is_partition(fields[0])) {
        const std::string &op = fields[1];
        unsigned long n = 0;
        // The same four words that flash.cpp passes to take_fault.
        if (op != "read" && op != "write" && op != "erase" && op != "getinfo") {
            error = "fault " + spec + ": the operation must be read, write, erase or getinfo";
            return false;
        }
        if (!parse_count(fields[2], n)) {
            error = "fault " + spec + ": the request number must be a whole number from 1";
            return false;
        }
        faults.flash.push_back({fields[0], op, n});
        return true;
    }
    // Reached by unknown names and by wrong field counts, such as kernel:read without a number.
    error = "fault " + spec +
            ": expected PART:OP:N, PART:size0, absent:NAME, eeprom:silent, i2c-B:transfer:N, cut:flash:N, "
            "cut:user:FILE:BYTES, cut:user:FILE:fsync or cut:user:FILE:rename (PART one of uboot, ubootenv, "
            "devicetree, kernel, rfs, rescue, user-char)";
    return false;
}
