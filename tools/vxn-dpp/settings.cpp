/*
 * Turns a TOML settings file into a Settings value, and writes Settings back out as a settings
 * file, as a list of values and as a one-line summary. Reading goes through read_settings_file,
 * check_nesting, the TOML parser and one reader per table. Each reader refuses unknown keys
 * through each_key, and every refusal is a Failure with code 0 that names the file and, where
 * known, the line. The [dpp] keys come from one field list expanded from the library's field
 * macro, and number_keys serves [waveform] and [listwave], so the reader and the writers share one
 * description of each key. Calibrations are stored per chain and board and chosen by
 * calibration_for; Roi::bin_range maps a region to bins through a calibration's inverse.
 */
#include "settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <toml++/toml.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <vector>

#include "session.h"
#include "vxn/configuration_fields.h"
#include "vxn/configuration_limits.h"
#include "vxn/default_configuration.h"

namespace vxntool {

namespace {

// One key of the [dpp] table: how it is read and written, and what its
// comment in a settings file says.
struct dpp_field {
    const char* key;
    const char* unit;
    const char* range;
    const char* doc;
    // Chooses how the member at `offset` is read and written: as uint32_t, as double or as bool.
    enum { u32, real, boolean } kind;
    // The member's byte offset within configuration, taken with offsetof.
    std::size_t offset;

    // The caller casts the result to the type that `kind` names.
    void* at(configuration& c) const { return reinterpret_cast<char*>(&c) + offset; }
};

// Expands to one dpp_field per entry of VXN_CONFIGURATION_FIELDS; the python argument is dropped.
#define VXN_DPP_FIELD(name, kind, unit, range, python, doc) \
    dpp_field{#name, unit, range, doc, dpp_field::kind, offsetof(configuration, name)},

const std::vector<dpp_field>& dpp_fields() {
    // Built once on first use and shared by the reader and all three writers, so every one of them
    // lists the keys in the same order.
    static const std::vector<dpp_field> fields = {VXN_CONFIGURATION_FIELDS(VXN_DPP_FIELD)};
    return fields;
}

#undef VXN_DPP_FIELD

// "what it sets (unit; range)".
std::string comment(const dpp_field& f) {
    // The unit and its "; " are left out when the unit is empty, leaving "doc (range)".
    return std::string(f.doc) + " (" + (*f.unit != '\0' ? std::string(f.unit) + "; " : "") +
           f.range + ")";
}

// The keys of [waveform] and [listwave]: whole numbers, each setting the
// member it names; `comment` is what a settings file says of it.
struct number_key {
    const char* table;
    const char* key;
    // A pointer to the Settings member, so the reader, settings_text and setting_values all reach
    // the value through this one table.
    unsigned int Settings::*setting;
    const char* unit;
    const char* comment;
};
// Both the reader and the writers walk this array, and its order is the order of the keys in a
// written file.
const number_key number_keys[] = {
    {"waveform", "decimation", &Settings::wave_decimation, "", "1 to 32"},
    {"waveform", "trigger_mask", &Settings::wave_trigger_mask, "", "3-bit trigger source mask"},
    {"waveform", "trigger_level", &Settings::wave_trigger_level, "ADC units", "0 to 65535"},
    {"waveform", "length", &Settings::wave_length, "buffers of 16384 samples",
     "buffers of 16384 samples"},
    {"listwave", "decimation", &Settings::listwave_decimation, "", "1 to 32"},
    {"listwave", "length", &Settings::listwave_length, "samples per event",
     "samples per event, 8 to 1256, a multiple of 4"},
    {"listwave", "extra", &Settings::listwave_extra, "", "0 to 2047"},
};

// "key = value", padded to the column of the comments.
std::string key_line(const std::string& key, const std::string& value) {
    std::string line = key + " = " + value;
    // Pads short lines to column 32 only; a longer line keeps its length, and the comment follows
    // directly after it.
    line.resize(std::max<std::size_t>(line.size(), 32), ' ');
    return line;
}

// The keys of one table of number_keys, as a settings file gives them.
void number_table(std::ostream& o, const Settings& s, const std::string& table) {
    for (const number_key& k : number_keys)
        if (table == k.table)
            o << key_line(k.key, std::to_string(s.*k.setting)) << "# " << k.comment << "\n";
}

// The position in these arrays is the enumeration's value: read_name returns the index cast to the
// enum, and the writers index these arrays by it.
const char* const input_names[] = {"DC_RinHighImp", "DC_RinLowImp", "AC_Slow", "AC_Fast"};
const char* const gating_names[] = {"FreeRunning", "TriggerRising", "TriggerFalling",
                                    "TriggerBoth", "GatedHigh",     "GatedLow"};

// The line comes from the node's place in the source, so the message points at the offending
// value.
[[noreturn]] void refuse(const std::string& path, const toml::node& node, const std::string& why) {
    std::ostringstream where;
    where << path << ":" << node.source().begin.line;
    throw Failure(where.str() + ": " + why, 0);
}

// For faults that belong to no single node, such as the file itself or a value checked after
// reading.
[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Failure(path + ": " + why, 0);
}

uint32_t read_u32(const std::string& path, const std::string& key, const toml::node& node) {
    // Both the type and the range are checked, so a float such as 3.0, the integer -1 and
    // 4294967296 are all refused.
    const auto v = node.value<int64_t>();
    if (!node.is_integer() || !v || *v < 0 || *v > UINT32_MAX)
        refuse(path, node, key + " must be a whole number from 0 to 4294967295");
    return static_cast<uint32_t>(*v);
}

double read_real(const std::string& path, const std::string& key, const toml::node& node) {
    // Integers are accepted as well as floats, so 5 and 5.0 both read as 5.0.
    if (!node.is_number())
        refuse(path, node, key + " must be a number");
    return *node.value<double>();
}

template <class Enum, std::size_t N>
Enum read_name(const std::string& path, const std::string& key, const toml::node& node,
               const char* const (&names)[N]) {
    // A value that is not a string and a name not in the list end in the same refusal, which lists
    // every accepted name separated by commas.
    if (const auto text = node.value<std::string>())
        for (std::size_t i = 0; i < N; ++i)
            if (*text == names[i])
                return static_cast<Enum>(i);
    std::string all;
    for (const char* n : names) all += std::string(all.empty() ? "" : ", ") + n;
    refuse(path, node, key + " must be one of " + all);
}

// Reads the keys of one table through `read`, refusing keys it does not know.
void each_key(const std::string& path, const toml::table& table, const std::string& name,
              const std::function<bool(const std::string&, const toml::node&)>& read) {
    // The callback returns false for a key it does not take; the first such key stops reading with
    // a message that includes the table's name, such as "unknown key input.foo".
    for (const auto& [key, node] : table)
        if (!read(std::string(key.str()), node))
            refuse(path, node, "unknown key " + name + "." + std::string(key.str()));
}

// Reads a table of one key, `key`, whose value is one of `names`.
template <class Enum, std::size_t N>
void read_name_table(const std::string& path, const toml::table& table, const std::string& name,
                     const char* key, const char* const (&names)[N], std::optional<Enum>& setting) {
    // Only `key` is taken, and the name it holds is stored in `setting`; every other key of the
    // table is refused.
    each_key(path, table, name, [&](const std::string& k, const toml::node& n) {
        if (k != key)
            return false;
        setting = read_name<Enum>(path, k, n, names);
        return true;
    });
}

// A settings file is small: past this it is not one, and reading it whole
// would only cost memory.
constexpr std::size_t largest_file = 1 << 20;
// Tables, arrays and dotted keys nest at most this deep; the parser recurses
// once per level and would run out of stack on a file built to nest deeper.
constexpr int deepest_nesting = 16;

// The whole file, read from the descriptor that was checked, so that the file
// read is the one found regular and small (not one swapped in meanwhile).
std::string read_settings_file(const std::string& path) {
    // O_NONBLOCK: a FIFO must not hold the open until a writer comes.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    // strerror(errno) is read straight after the failed call, before anything else can change
    // errno.
    if (fd < 0)
        refuse(path, std::string("cannot be opened: ") + std::strerror(errno));
    // Closes the descriptor on every way out of the function, including the throws from refuse.
    struct closer {
        int fd;
        ~closer() { ::close(fd); }
    } close_it{fd};
    struct stat st {};
    // fstat works on the open descriptor, so the checks below concern the very file that is read.
    if (::fstat(fd, &st) != 0)
        refuse(path, std::string("cannot be read: ") + std::strerror(errno));
    // A FIFO, a device or a directory is refused here, so the non-blocking open never leads to a
    // read from one of them.
    if (!S_ISREG(st.st_mode))
        refuse(path, "is not a regular file (a settings file is a TOML text file)");
    // Refuses early from the recorded size; the read loop checks the size again because the file
    // may grow.
    if (static_cast<std::size_t>(st.st_size) > largest_file)
        refuse(path, "is larger than 1 MiB, too large for a settings file");
    std::string text;
    // Reads in 64 KiB pieces until read returns 0 at the end of the file.
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        // A read interrupted by a signal is simply retried.
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            refuse(path, std::string("cannot be read: ") + std::strerror(errno));
        if (n == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
        // The text can exceed largest_file by at most one buffer before it is refused.
        if (text.size() > largest_file)  // it grew while being read
            refuse(path, "is larger than 1 MiB, too large for a settings file");
    }
    return text;
}

// Refuses a text that nests deeper than deepest_nesting: open brackets and
// braces plus the dots of the key being read (a table header, a key before
// '=', a key of an inline table). Strings and comments are skipped, so a dot
// in a quoted key or a value counts for nothing; a float's point after '='
// is not a key's dot.
void check_nesting(const std::string& path, const std::string& text) {
    std::vector<char> open;  // '[' and '{' not closed yet
    bool in_key = true;      // where a key may stand
    int dots = 0;            // of the key being read
    unsigned int line = 1;
    const std::size_t n = text.size();
    // True when the text at i begins with s; near the end, compare only sees the shorter tail, so
    // the result is false.
    auto starts = [&](std::size_t i, const char* s) {
        return text.compare(i, std::strlen(s), s) == 0;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = text[i];
        if (ch == '\n') {
            ++line;
            // Inside brackets a line break continues an array or an inline table, so the key state
            // is kept.
            if (open.empty()) {  // a new line at the top starts a key or a header
                in_key = true;
                dots = 0;
            }
        } else if (ch == '#') {
            while (i + 1 < n && text[i + 1] != '\n') ++i;
        } else if (ch == '"' || ch == '\'') {
            // Three quote characters open a multi-line string, which only the same three quotes
            // close.
            const bool multi = starts(i, ch == '"' ? "\"\"\"" : "'''");
            const std::string end = multi ? std::string(3, ch) : std::string(1, ch);
            // Steps past the opening quotes.
            i += end.size();
            while (i < n && text.compare(i, end.size(), end) != 0) {
                // Only basic strings in double quotes have escapes; a backslash in a literal
                // string is an ordinary character.
                if (ch == '"' && text[i] == '\\' && i + 1 < n)
                    ++i;  // the escaped character, a line break included
                if (text[i] == '\n') {
                    if (!multi)
                        break;  // the parser will name the unterminated string
                    ++line;
                }
                ++i;
            }
            // Leaves i on the last closing quote, so the loop's ++i steps past it; an unterminated
            // single-line string instead leaves i before its newline, so the newline branch above
            // still handles that newline.
            if (i < n && text[i] != '\n')
                i += end.size() - 1;
            else if (i < n)
                --i;  // the newline is counted above
        } else if (ch == '[') {
            // A table header's brackets ("[" or "[[" at the start of a line)
            // hold a key; an array's do not.
            in_key = in_key && (open.empty() || (open.size() == 1 && text[i - 1] == '['));
            // "[[a.b]]" at the start of a line keeps in_key through both brackets, so its dot
            // counts; in "x = [[1.5]]", in_key is false after '=', so only the two brackets count.
            open.push_back(ch);
        } else if (ch == '{') {
            open.push_back(ch);
            // An inline table starts with a key.
            in_key = true;
            dots = 0;
        } else if (ch == ']' || ch == '}') {
            if (!open.empty())
                open.pop_back();
            // After a closing bracket, either a header's key is complete or a value has ended;
            // neither has key dots.
            in_key = false;
            dots = 0;
        } else if (ch == '=') {
            // A value follows '=', and its dots, as in 1.5, are not key dots.
            in_key = false;
            dots = 0;
        } else if (ch == ',') {
            // Inside an inline table a comma comes before the next key; inside an array it comes
            // before a value.
            in_key = !open.empty() && open.back() == '{';
            dots = 0;
        } else if (ch == '.' && in_key) {
            ++dots;
        }
        // Depth is the number of open brackets plus the dots of the current key: "a.b.c = 1" at
        // the top is 2, and "[x.y]" reaches 2 at its dot. The check runs after every character, so
        // the message names the line where the limit is passed.
        if (static_cast<int>(open.size()) + dots > deepest_nesting) {
            std::ostringstream why;
            why << path << ":" << line << ": nested deeper than " << deepest_nesting
                << " levels (tables, arrays and dotted keys)";
            throw Failure(why.str(), 0);
        }
    }
}

// --- Calibration and regions of interest --------------------------------------------------

const char* const coefficient_keys[] = {"offset_keV", "gain_keV_per_bin", "quadratic_keV_per_bin2"};

// "board_N" names a board, N from 0 to 254.
std::optional<int> board_of(const std::string& key) {
    // Takes "board_" followed by one to three digits: "board_7" and "board_254" give 7 and 254,
    // while "board_", "board_1234" and "board_x" give nothing.
    const std::string prefix = "board_";
    if (key.compare(0, prefix.size(), prefix) != 0 || key.size() == prefix.size() ||
        key.size() > prefix.size() + 3)
        return std::nullopt;
    int board = 0;
    for (std::size_t i = prefix.size(); i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9')
            return std::nullopt;
        board = board * 10 + (key[i] - '0');
    }
    // Refuses boards above 254 and any leading zero, except "board_0" itself, so "board_07" and
    // "board_255" give nothing.
    if (board > 254 || (key[prefix.size()] == '0' && key.size() > prefix.size() + 1))
        return std::nullopt;
    return board;
}

// The chain is put in quotes because a chain name may contain dots; chain "lab" with board 1 gives
// calibration."lab".board_1, and board -1 adds no board part.
std::string calibration_name(const std::string& chain, int board) {
    std::string name = "calibration";
    if (!chain.empty())
        name += ".\"" + chain + "\"";
    if (board >= 0)
        name += ".board_" + std::to_string(board);
    return name;
}

// One level of [calibration]: its coefficients, if it has any, and, through
// `nested`, its sub-tables.
void read_calibration_table(
    const std::string& path, const toml::table& table, const std::string& chain, int board,
    std::vector<Settings::CalibrationEntry>& entries,
    const std::function<bool(const std::string&, const toml::node&)>& nested) {
    const std::string name = calibration_name(chain, board);
    // Coefficients the table does not give keep the defaults of Calibration.
    Calibration c;
    c.name = name;
    // Lined up with coefficient_keys, so key k is stored through coefficients[k].
    double* const coefficients[] = {&c.offset_keV, &c.gain_keV_per_bin, &c.quadratic_keV_per_bin2};
    bool given = false;
    each_key(path, table, name, [&](const std::string& key, const toml::node& n) {
        for (std::size_t k = 0; k < std::size(coefficient_keys); ++k) {
            if (key == coefficient_keys[k]) {
                *coefficients[k] = read_real(path, name + "." + key, n);
                if (!std::isfinite(*coefficients[k]))
                    refuse(path, n, name + "." + key + " must be a finite number");
                given = true;
                return true;
            }
        }
        // Keys that are not coefficients go to `nested`, which takes the sub-tables allowed at
        // this level; if it returns false, each_key refuses the key.
        return nested(key, n);
    });
    // A level that only holds sub-tables, such as a [calibration] with nothing but board tables,
    // adds no entry of its own.
    if (!given)
        return;
    const std::string where = std::to_string(table.source().begin.line);
    // An offset of 1 with both other terms 0 would give every bin 1 keV, so it is refused.
    if (c.gain_keV_per_bin == 0 && c.quadratic_keV_per_bin2 == 0)
        refuse(path + ":" + where, name +
                                       ": gain_keV_per_bin and quadratic_keV_per_bin2 are both "
                                       "0, so every bin would have the same energy");
    // The quadratic term may be negative; whether the energy still rises over a given spectrum is
    // checked later, in Roi::bin_range, against that spectrum's bins.
    if (c.gain_keV_per_bin < 0)
        refuse(path + ":" + where,
               name + ": gain_keV_per_bin must not be negative: the energy must rise with the bin");
    entries.push_back({chain, board, c});
}

void read_calibrations(const std::string& path, const toml::table& top, Settings& s) {
    // The top level is the calibration for every chain and board. Its sub-tables are either
    // board_N, meaning that board of every chain, or a chain name, whose own sub-tables may be
    // board_N of that chain. A board table takes no sub-tables.
    read_calibration_table(
        path, top, "", -1, s.calibrations, [&](const std::string& key, const toml::node& n) {
            const toml::table* t = n.as_table();
            // A key that is neither a coefficient nor a table is unknown, so returning false makes
            // each_key refuse it.
            if (t == nullptr)
                return false;
            if (const auto board = board_of(key)) {
                read_calibration_table(path, *t, "", *board, s.calibrations,
                                       [](const std::string&, const toml::node&) { return false; });
                return true;
            }
            // A key that looks like a board but fails board_of, such as board_255, is refused
            // rather than read as a chain name.
            if (key.rfind("board_", 0) == 0)
                refuse(path, n, "calibration." + key + " names no board (board_0 to board_254)");
            if (key.empty())
                refuse(path, n, "calibration.\"\" names no chain");
            read_calibration_table(
                path, *t, key, -1, s.calibrations, [&](const std::string& k, const toml::node& m) {
                    const toml::table* u = m.as_table();
                    const auto b = board_of(k);
                    // Only a table named like a board gets the board message here; any other
                    // unknown key falls through to the refusal in each_key.
                    if (u != nullptr && !b && k.rfind("board_", 0) == 0)
                        refuse(path, m,
                               calibration_name(key, -1) + "." + k +
                                   " names no board (board_0 to board_254)");
                    if (u == nullptr || !b)
                        return false;
                    read_calibration_table(
                        path, *u, key, *b, s.calibrations,
                        [](const std::string&, const toml::node&) { return false; });
                    return true;
                });
            return true;
        });
}

// Only ASCII letters, digits and '_' pass, so a name fits unchanged inside the quotes of a written
// file and in the summary's roi.NAME key.
bool roi_name_ok(const std::string& name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
        return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
               ch == '_';
    });
}

void read_rois(const std::string& path, const toml::node& node, Settings& s) {
    const toml::array* list = node.as_array();
    // The shape is checked before any item is read, so every item below is a table.
    if (list == nullptr || !list->is_array_of_tables())
        refuse(path, node, "roi must be an array of tables: [[roi]]");
    for (const toml::node& item : *list) {
        const toml::table& t = *item.as_table();
        const std::string at = path + ":" + std::to_string(t.source().begin.line);
        std::optional<std::string> name;
        std::optional<double> limits[4];  // from_keV, to_keV, from_bin, to_bin
        const char* const limit_keys[] = {"from_keV", "to_keV", "from_bin", "to_bin"};
        each_key(path, t, "roi", [&](const std::string& key, const toml::node& n) {
            if (key == "name") {
                // If the value is not a string, the refusal comes before *name is read, so
                // roi_name_ok only ever sees a real string.
                name = n.value<std::string>();
                if (!n.is_string() || !roi_name_ok(*name))
                    refuse(path, n, "roi.name must be letters, digits and '_' (A-Z, a-z, 0-9, _)");
                return true;
            }
            for (std::size_t k = 0; k < 4; ++k) {
                if (key != limit_keys[k])
                    continue;
                // The energies take any finite number; the bins take whole numbers from 0 to
                // 4294967295, which are stored as doubles.
                if (k < 2) {
                    limits[k] = read_real(path, "roi." + key, n);
                    if (!std::isfinite(*limits[k]))
                        refuse(path, n, "roi." + key + " must be a finite number");
                } else {
                    limits[k] = read_u32(path, "roi." + key, n);
                }
                return true;
            }
            return false;
        });
        if (!name)
            refuse(at, "a [[roi]] needs a name");
        const std::string what = "roi " + *name;
        // Compared with the regions read so far, so the second of two regions with the same name
        // is refused.
        for (const Roi& r : s.rois)
            if (r.name == *name)
                refuse(at, what + " is defined twice");
        // A limit that was given makes its optional true, so energies holds as soon as either keV
        // limit appears.
        const bool energies = limits[0] || limits[1];
        const bool bins = limits[2] || limits[3];
        // Limits in two units in one region are refused, such as from_keV together with to_bin.
        if (energies && bins)
            refuse(at, what +
                           ": limits in keV and in bins; give from_keV and to_keV, or "
                           "from_bin and to_bin");
        // A region with no limits at all gets first = 0 and is refused by the check below.
        const std::size_t first = bins ? 2 : 0;
        if (!limits[first] || !limits[first + 1])
            refuse(at, what + " needs both limits: from_keV and to_keV, or from_bin and to_bin");
        Roi r;
        r.name = *name;
        r.in_keV = !bins;
        r.from = *limits[first];
        r.to = *limits[first + 1];
        // Equal limits are allowed, giving a region of one bin or of one energy.
        if (r.from > r.to)
            refuse(at, what + ": " + limit_keys[first] + " is above " + limit_keys[first + 1]);
        s.rois.push_back(r);
    }
}

// A bin found from an energy, snapped to the whole number it misses by
// rounding only (5.8 keV at 0.01 keV a bin is bin 580, not 579.99999).
double snapped(double bin) {
    // Snaps only within a relative 1e-9 of a whole number: 579.9999999 becomes 580, while 579.5
    // stays as it is.
    const double whole = std::round(bin);
    return std::fabs(bin - whole) <= 1e-9 * std::max(1.0, std::fabs(bin)) ? whole : bin;
}

std::string number_text(double v) {
    std::ostringstream o;
    // Twelve significant digits, for reading; a bin such as 580 prints without a point.
    o.precision(12);
    o << v;
    return o.str();
}

// A TOML float: with a point or an exponent, exact to the last digit.
std::string real_text(double v) {
    std::ostringstream o;
    // Seventeen significant digits keep a double exact when it is read back; a whole value such as
    // 1 gets ".0" so that TOML reads it as a float.
    o.precision(17);
    o << v;
    std::string text = o.str();
    if (text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

}  // namespace

// A calibration with all three coefficients at 0 counts as none, and bin_range refuses a keV
// region for it.
bool Calibration::calibrated() const {
    return offset_keV != 0 || gain_keV_per_bin != 0 || quadratic_keV_per_bin2 != 0;
}

double Calibration::keV(double bin) const {
    return offset_keV + gain_keV_per_bin * bin + quadratic_keV_per_bin2 * bin * bin;
}

// Inverts keV(). With e = keV - offset and no quadratic term, bin = e / gain: 5.8 keV at offset 0
// and gain 0.01 gives about 580, and snapped() removes the rounding error.
double Calibration::bin(double keV) const {
    const double e = keV - offset_keV;
    if (quadratic_keV_per_bin2 == 0)
        return e / gain_keV_per_bin;
    // The root that starts at bin 0 for the offset and rises with the
    // energy, in the form that stays exact as the quadratic term vanishes.
    const double discriminant =
        gain_keV_per_bin * gain_keV_per_bin + 4 * quadratic_keV_per_bin2 * e;
    if (discriminant < 0)
        return std::numeric_limits<double>::infinity();  // beyond the top of the parabola
    // 2e / (g + sqrt(g^2 + 4qe)) equals (-g + sqrt(g^2 + 4qe)) / (2q) without subtracting two
    // nearly equal numbers when q is small. With g = 1, q = 0.25 and e = 3, the discriminant is 4
    // and the bin is 6 / 3 = 2, and keV(2) = 2 + 0.25 x 4 = 3.
    return 2 * e / (gain_keV_per_bin + std::sqrt(discriminant));
}

std::optional<std::pair<unsigned int, unsigned int>> Roi::bin_range(const Calibration& c,
                                                                    unsigned int bins) const {
    // Checked before the bin count, so a keV region without a calibration fails even for an empty
    // spectrum.
    if (in_keV && !c.calibrated())
        throw Failure("roi " + name + " is in keV, but the board has no calibration", 0);
    if (bins == 0)
        return std::nullopt;
    // The index of the last bin: a 1024-bin spectrum has bins 0 to 1023.
    const double last = bins - 1.0;
    double first_bin = from, last_bin = to;
    if (in_keV) {
        // Energy must rise over the whole spectrum for a range of energies to
        // be a range of bins: its slope, linear in the bin, at both ends.
        const double slope_first = c.gain_keV_per_bin;
        // The slope gain + 2 x quadratic x bin is linear in the bin, so if it is not negative at
        // either end, and not zero at both, the energy never falls anywhere over the spectrum.
        const double slope_last = c.gain_keV_per_bin + 2 * c.quadratic_keV_per_bin2 * last;
        if (slope_first < 0 || slope_last < 0 || (slope_first == 0 && slope_last == 0))
            throw Failure((c.name.empty() ? std::string("the calibration") : c.name) +
                              " does not rise over the " + std::to_string(bins) +
                              " bins of the spectrum (roi " + name + ")",
                          0);
        // A region that lies wholly below the first bin's energy, or wholly above the last bin's,
        // covers no bin.
        if (to < c.keV(0) || from > c.keV(last))
            return std::nullopt;
        // Rounded inward, to the first bin whose energy is at least `from` and the last whose
        // energy is at most `to`. With gain 0.01 and no offset, from 5.805 gives bin 580.5,
        // rounded up to 581, and to 6.0 gives bin 600.
        first_bin = from <= c.keV(0) ? 0 : std::ceil(snapped(c.bin(from)));
        last_bin = to >= c.keV(last) ? last : std::floor(snapped(c.bin(to)));
    }
    // Bin limits are clamped to the spectrum as well: to_bin 5000 on 1024 bins becomes 1023, while
    // from_bin 2000 gives a first bin above the last and so no range.
    first_bin = std::max(first_bin, 0.0);
    last_bin = std::min(last_bin, last);
    if (first_bin > last_bin)
        return std::nullopt;
    return std::make_pair(static_cast<unsigned int>(first_bin),
                          static_cast<unsigned int>(last_bin));
}

// Takes the most particular matching entry. Chain and board rank 3, chain alone 2, board alone 1
// and the top [calibration] 0. Entries for another chain or another board are skipped, and among
// entries of equal rank the first one read is kept.
Calibration Settings::calibration_for(const std::string& chain, unsigned short board) const {
    const CalibrationEntry* best = nullptr;
    int best_rank = -1;
    for (const CalibrationEntry& e : calibrations) {
        if ((!e.chain.empty() && e.chain != chain) || (e.board >= 0 && e.board != board))
            continue;
        const int rank = (e.chain.empty() ? 0 : 2) + (e.board < 0 ? 0 : 1);
        if (rank > best_rank) {
            best = &e;
            best_rank = rank;
        }
    }
    return best != nullptr ? best->calibration : Calibration{};
}

Settings default_settings() {
    // Starts from the library's default configuration; every other member keeps the default
    // Settings gives it.
    Settings s;
    s.dpp = vxn_default_configuration();
    return s;
}

// The steps run in a fixed order: the file is read through its descriptor, its nesting is checked,
// it is parsed, each top-level key is read, and the result's limits are checked last, so values
// are checked the same way whatever order the file gives the tables in.
Settings load_settings(const std::string& path) {
    Settings s = default_settings();
    s.source = path;
    const std::string text = read_settings_file(path);
    // This runs before parsing because the depth limit protects the parser's recursion.
    check_nesting(path, text);
    toml::table doc;
    try {
        doc = toml::parse(text, path);
    } catch (const toml::parse_error& e) {
        // The parser's message is given with the file and line, in the same form as every other
        // refusal.
        std::ostringstream why;
        why << path << ":" << e.source().begin.line << ": " << e.description();
        throw Failure(why.str(), 0);
    }
    auto u32 = [&](const std::string& key, const toml::node& n) { return read_u32(path, key, n); };
    // Lets a fault that is found after reading point at the line of the key that caused it.
    std::map<std::string, unsigned int> dpp_lines;  // where each [dpp] key was given
    for (const auto& [name, node] : doc) {
        const std::string table(name.str());
        // [[roi]] is an array of tables, so it is handled before the check that every other
        // top-level key is a table.
        if (table == "roi") {
            read_rois(path, node, s);
            continue;
        }
        const toml::table* t = node.as_table();
        // A key outside any table, such as a plain "gain = 1" at the top, is refused.
        if (t == nullptr)
            refuse(path, node, "unknown key " + table + " (settings belong in tables)");
        if (table == "dpp") {
            each_key(path, *t, table, [&](const std::string& key, const toml::node& n) {
                for (const dpp_field& f : dpp_fields()) {
                    if (key != f.key)
                        continue;
                    void* field = f.at(s.dpp);
                    // The field's kind chooses the reader; a bool must be a TOML boolean, and 0 or
                    // 1 is refused.
                    if (f.kind == dpp_field::u32)
                        *static_cast<uint32_t*>(field) = u32(key, n);
                    else if (f.kind == dpp_field::real)
                        *static_cast<double*>(field) = read_real(path, key, n);
                    else if (const auto b = n.value<bool>(); n.is_boolean() && b)
                        *static_cast<bool*>(field) = *b;
                    else
                        refuse(path, n, key + " must be true or false");
                    dpp_lines[key] = n.source().begin.line;
                    return true;
                }
                return false;
            });
        } else if (table == "input") {
            read_name_table(path, *t, table, "coupling", input_names, s.input);
        } else if (table == "gating") {
            read_name_table(path, *t, table, "mode", gating_names, s.gating);
        } else if (table == "waveform" || table == "listwave") {
            each_key(path, *t, table, [&](const std::string& key, const toml::node& n) {
                for (const number_key& k : number_keys) {
                    if (table == k.table && key == k.key) {
                        s.*k.setting = u32(key, n);
                        return true;
                    }
                }
                return false;
            });
        } else if (table == "calibration") {
            read_calibrations(path, *t, s);
        } else {
            refuse(path, node, "unknown table [" + table + "]");
        }
    }
    // The limits the library and the boards hold to, checked here so that a
    // mistake is named before anything is sent.
    if (const auto fault = vxn::find_configuration_fault(s.dpp, vxn::limits_scope::documented)) {
        // If the file gave the faulty field, the message points at that line; otherwise, for a
        // library default, it names the file alone.
        const auto line = dpp_lines.find(fault->field);
        refuse(line != dpp_lines.end() ? path + ":" + std::to_string(line->second) : path,
               std::string("dpp.") + fault->field + " must " + fault->must);
    }
    namespace limit = vxn::acquisition_limits;
    // Formats a range for the messages, such as "from 1 to 32".
    const auto from_to = [](unsigned int low, unsigned int high) {
        return "from " + std::to_string(low) + " to " + std::to_string(high);
    };
    // These messages name the file but no line, since no positions are kept for these keys; a key
    // the file leaves out is checked with its default value.
    if (s.wave_decimation < limit::decimation_min || s.wave_decimation > limit::decimation_max)
        refuse(path, "waveform.decimation must be " +
                         from_to(limit::decimation_min, limit::decimation_max));
    if (s.wave_trigger_mask > limit::trigger_mask_max)
        refuse(path, "waveform.trigger_mask must be " + from_to(0, limit::trigger_mask_max) +
                         " (three trigger sources)");
    if (s.wave_trigger_level > limit::trigger_level_max)
        refuse(path, "waveform.trigger_level must be " + from_to(0, limit::trigger_level_max));
    if (s.wave_length < limit::waveform_length_min || s.wave_length > limit::waveform_length_max)
        refuse(path, "waveform.length must be " +
                         from_to(limit::waveform_length_min, limit::waveform_length_max) +
                         " (buffers of 16384 samples)");
    if (s.listwave_decimation < limit::decimation_min ||
        s.listwave_decimation > limit::decimation_max)
        refuse(path, "listwave.decimation must be " +
                         from_to(limit::decimation_min, limit::decimation_max));
    // The length must lie within the limits and also be a multiple of listwave_length_step.
    if (s.listwave_length < limit::listwave_length_min ||
        s.listwave_length > limit::listwave_length_max ||
        s.listwave_length % limit::listwave_length_step != 0)
        refuse(path, "listwave.length must be " +
                         from_to(limit::listwave_length_min, limit::listwave_length_max) +
                         " and a multiple of " + std::to_string(limit::listwave_length_step));
    if (s.listwave_extra > limit::listwave_extra_max)
        refuse(path, "listwave.extra must be " + from_to(0, limit::listwave_extra_max));
    return s;
}

// Writes a settings file in the form load_settings reads: [dpp] with every field and its comment,
// commented examples for the optional tables, the current [waveform] and [listwave] values, and
// then the calibrations and regions that s holds.
std::string settings_text(const Settings& s) {
    std::ostringstream o;
    // A copy, because at() needs a configuration that is not const.
    configuration c = s.dpp;
    o << "# vxn-dpp acquisition settings (TOML). Every key is optional; a missing key\n"
         "# keeps the value shown here. Use with: vxn-dpp acquire ... --config FILE\n\n"
         "[dpp]  # pulse processing, written to every board before the acquisition\n";
    o.precision(17);
    for (const dpp_field& f : dpp_fields()) {
        std::ostringstream value;
        // Twelve significant digits for [dpp] reals; a whole value gets ".0" so that it is written
        // as a TOML float.
        value.precision(12);
        void* field = f.at(c);
        if (f.kind == dpp_field::u32)
            value << *static_cast<uint32_t*>(field);
        else if (f.kind == dpp_field::real) {
            const double d = *static_cast<double*>(field);
            value << d;
            if (value.str().find_first_of(".e") == std::string::npos)
                value << ".0";
        } else
            value << (*static_cast<bool*>(field) ? "true" : "false");
        o << key_line(f.key, value.str()) << "# " << comment(f) << "\n";
    }
    o << "\n[input]  # input coupling; left as it is on the boards when absent\n"
         "# coupling = \"AC_Fast\"          # DC_RinHighImp, DC_RinLowImp, AC_Slow, AC_Fast\n"
         "\n[gating]  # gating of map points by the auxiliary input; unchanged when absent\n"
         "# mode = \"FreeRunning\"          # FreeRunning, TriggerRising, TriggerFalling,\n"
         "                                 # TriggerBoth, GatedHigh, GatedLow\n"
         "\n[waveform]  # --mode waveform\n";
    number_table(o, s, "waveform");
    o << "\n[listwave]  # --mode listwave\n";
    number_table(o, s, "listwave");
    o << "\n# [calibration]  # energy = offset_keV + gain_keV_per_bin x bin\n"
         "#                #          + quadratic_keV_per_bin2 x bin^2; bins counted from 0\n"
         "# offset_keV = 0.0               # keV\n"
         "# gain_keV_per_bin = 0.01        # keV per bin, 0 or above; the energy must rise\n"
         "# quadratic_keV_per_bin2 = 0.0   # keV per bin squared\n"
         "# [calibration.\"127.0.0.2\"]       # one chain: the same three keys\n"
         "# [calibration.\"127.0.0.2\".board_1]  # one board of it (boards from 0)\n"
         "# [calibration.board_1]          # board 1 of every chain\n"
         "#                                # the most particular table that matches wins\n"
         "\n# [[roi]]  # a region of interest; one [[roi]] per region\n"
         "# name = \"Mn_Ka\"                 # letters, digits and _; each name once\n"
         "# from_keV = 5.8                 # lowest energy, included (needs a calibration)\n"
         "# to_keV = 6.0                   # highest energy, included\n"
         "#                                # or from_bin = 580 and to_bin = 600, both included\n";
    // Each entry's name is its full table path, so it is written as the header, such as
    // [calibration."lab".board_1].
    for (const Settings::CalibrationEntry& e : s.calibrations)
        o << "\n[" << e.calibration.name
          << "]\noffset_keV = " << real_text(e.calibration.offset_keV)
          << "\ngain_keV_per_bin = " << real_text(e.calibration.gain_keV_per_bin)
          << "\nquadratic_keV_per_bin2 = " << real_text(e.calibration.quadratic_keV_per_bin2)
          << "\n";
    for (const Roi& r : s.rois) {
        o << "\n[[roi]]\nname = \"" << r.name << "\"\n";
        // Bin limits are whole numbers, and number_text writes them without a point, so they read
        // back as the integers that read_u32 requires.
        if (r.in_keV)
            o << "from_keV = " << real_text(r.from) << "\nto_keV = " << real_text(r.to) << "\n";
        else
            o << "from_bin = " << number_text(r.from) << "\nto_bin = " << number_text(r.to) << "\n";
    }
    return o.str();
}

// Lists every setting as a row with its value as a double: bools as 1 or 0, and input and gating,
// only when set, as their index together with their name.
std::vector<SettingValue> setting_values(const Settings& s) {
    std::vector<SettingValue> out;
    // A copy, because at() needs a configuration that is not const.
    configuration c = s.dpp;
    for (const dpp_field& f : dpp_fields()) {
        void* field = f.at(c);
        double value;
        if (f.kind == dpp_field::u32)
            value = *static_cast<uint32_t*>(field);
        else if (f.kind == dpp_field::real)
            value = *static_cast<double*>(field);
        else
            value = *static_cast<bool*>(field) ? 1 : 0;
        out.push_back({"dpp", f.key, value, "", f.unit, std::string(f.doc) + " (" + f.range + ")"});
    }
    if (s.input)
        out.push_back({"input", "input_coupling", static_cast<double>(*s.input),
                       input_names[*s.input], "", "input coupling"});
    if (s.gating)
        out.push_back({"gating", "gating", static_cast<double>(*s.gating), gating_names[*s.gating],
                       "", "gating of map points"});
    for (const number_key& k : number_keys)
        out.push_back({k.table, std::string(k.table) + "_" + k.key,
                       static_cast<double>(s.*k.setting), "", k.unit, k.comment});
    return out;
}

// One line of key=value pairs separated by spaces: every [dpp] field, input and gating when set,
// each calibration as a formula, and each region as from..to with its unit, such as
// roi.Mn_Ka=5.8..6keV.
std::string settings_summary(const Settings& s) {
    std::ostringstream o;
    configuration c = s.dpp;
    o.precision(12);
    for (const dpp_field& f : dpp_fields()) {
        void* field = f.at(c);
        // Every field but the first gets a space before it.
        o << (&f == &dpp_fields().front() ? "" : " ") << f.key << "=";
        if (f.kind == dpp_field::u32)
            o << *static_cast<uint32_t*>(field);
        else if (f.kind == dpp_field::real)
            o << *static_cast<double*>(field);
        else
            o << (*static_cast<bool*>(field) ? "true" : "false");
    }
    if (s.input)
        o << " input=" << input_names[*s.input];
    if (s.gating)
        o << " gating=" << gating_names[*s.gating];
    // keV = offset+gain*bin+quadratic*bin^2 per entry, then the regions.
    if (s.calibrations.empty())
        o << " calibration=none";
    for (const Settings::CalibrationEntry& e : s.calibrations)
        o << " " << e.calibration.name << "=" << number_text(e.calibration.offset_keV) << "+"
          << number_text(e.calibration.gain_keV_per_bin) << "*bin+"
          << number_text(e.calibration.quadratic_keV_per_bin2) << "*bin^2";
    if (s.rois.empty())
        o << " roi=none";
    for (const Roi& r : s.rois)
        o << " roi." << r.name << "=" << number_text(r.from) << ".." << number_text(r.to)
          << (r.in_keV ? "keV" : "bins");
    return o.str();
}

}  // namespace vxntool
