#include "settings.h"

#include <toml++/toml.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <sstream>
#include <vector>

#include "default_configuration.h"
#include "session.h"
#include "vxn/configuration_fields.h"

namespace vxntool {

namespace {

// One key of the [dpp] table: how it is read and written, and what its
// comment in a settings file says.
struct dpp_field {
    const char* key;
    const char* unit;
    const char* range;
    const char* doc;
    enum { u32, real, boolean } kind;
    std::size_t offset;

    void* at(configuration& c) const { return reinterpret_cast<char*>(&c) + offset; }
};

#define VXN_DPP_FIELD(name, kind, unit, range, python, doc) \
    dpp_field{#name, unit, range, doc, dpp_field::kind, offsetof(configuration, name)},

const std::vector<dpp_field>& dpp_fields() {
    static const std::vector<dpp_field> fields = {VXN_CONFIGURATION_FIELDS(VXN_DPP_FIELD)};
    return fields;
}

#undef VXN_DPP_FIELD

// "what it sets (unit; range)".
std::string comment(const dpp_field& f) {
    return std::string(f.doc) + " (" + (*f.unit != '\0' ? std::string(f.unit) + "; " : "") +
           f.range + ")";
}

// The keys of [waveform] and [listwave]: whole numbers, each setting the
// member it names.
struct number_key {
    const char* table;
    const char* key;
    unsigned int Settings::*setting;
};
const number_key number_keys[] = {
    {"waveform", "decimation", &Settings::wave_decimation},
    {"waveform", "trigger_mask", &Settings::wave_trigger_mask},
    {"waveform", "trigger_level", &Settings::wave_trigger_level},
    {"waveform", "length", &Settings::wave_length},
    {"listwave", "decimation", &Settings::listwave_decimation},
    {"listwave", "length", &Settings::listwave_length},
    {"listwave", "extra", &Settings::listwave_extra},
};

const char* const input_names[] = {"DC_RinHighImp", "DC_RinLowImp", "AC_Slow", "AC_Fast"};
const char* const gating_names[] = {"FreeRunning", "TriggerRising", "TriggerFalling",
                                    "TriggerBoth", "GatedHigh",     "GatedLow"};

[[noreturn]] void refuse(const std::string& path, const toml::node& node, const std::string& why) {
    std::ostringstream where;
    where << path << ":" << node.source().begin.line;
    throw Failure(where.str() + ": " + why, 0);
}

[[noreturn]] void refuse(const std::string& path, const std::string& why) {
    throw Failure(path + ": " + why, 0);
}

uint32_t read_u32(const std::string& path, const std::string& key, const toml::node& node) {
    const auto v = node.value<int64_t>();
    if (!node.is_integer() || !v || *v < 0 || *v > UINT32_MAX)
        refuse(path, node, key + " must be a whole number from 0 to 4294967295");
    return static_cast<uint32_t>(*v);
}

double read_real(const std::string& path, const std::string& key, const toml::node& node) {
    if (!node.is_number())
        refuse(path, node, key + " must be a number");
    return *node.value<double>();
}

template <class Enum, std::size_t N>
Enum read_name(const std::string& path, const std::string& key, const toml::node& node,
               const char* const (&names)[N]) {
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
    for (const auto& [key, node] : table)
        if (!read(std::string(key.str()), node))
            refuse(path, node, "unknown key " + name + "." + std::string(key.str()));
}

// Reads a table of one key, `key`, whose value is one of `names`.
template <class Enum, std::size_t N>
void read_name_table(const std::string& path, const toml::table& table, const std::string& name,
                     const char* key, const char* const (&names)[N], std::optional<Enum>& setting) {
    each_key(path, table, name, [&](const std::string& k, const toml::node& n) {
        if (k != key)
            return false;
        setting = read_name<Enum>(path, k, n, names);
        return true;
    });
}

}  // namespace

Settings default_settings() {
    Settings s;
    s.dpp = vxn_default_configuration();
    return s;
}

Settings load_settings(const std::string& path) {
    Settings s = default_settings();
    s.source = path;
    toml::table doc;
    try {
        doc = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        std::ostringstream why;
        why << path << ":" << e.source().begin.line << ": " << e.description();
        throw Failure(why.str(), 0);
    }
    auto u32 = [&](const std::string& key, const toml::node& n) { return read_u32(path, key, n); };
    for (const auto& [name, node] : doc) {
        const std::string table(name.str());
        const toml::table* t = node.as_table();
        if (t == nullptr)
            refuse(path, node, "unknown key " + table + " (settings belong in tables)");
        if (table == "dpp") {
            each_key(path, *t, table, [&](const std::string& key, const toml::node& n) {
                for (const dpp_field& f : dpp_fields()) {
                    if (key != f.key)
                        continue;
                    void* field = f.at(s.dpp);
                    if (f.kind == dpp_field::u32)
                        *static_cast<uint32_t*>(field) = u32(key, n);
                    else if (f.kind == dpp_field::real)
                        *static_cast<double*>(field) = read_real(path, key, n);
                    else if (const auto b = n.value<bool>(); n.is_boolean() && b)
                        *static_cast<bool*>(field) = *b;
                    else
                        refuse(path, n, key + " must be true or false");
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
        } else {
            refuse(path, node, "unknown table [" + table + "]");
        }
    }
    // The ranges the boards accept, checked here so that a mistake is named
    // before anything is sent.
    if (s.wave_decimation < 1 || s.wave_decimation > 32)
        refuse(path, "waveform.decimation must be from 1 to 32");
    if (s.wave_trigger_level > 0xFFFF)
        refuse(path, "waveform.trigger_level must be from 0 to 65535");
    if (s.wave_length < 1 || s.wave_length > 2048)
        refuse(path, "waveform.length must be from 1 to 2048 (buffers of 16384 samples)");
    if (s.listwave_decimation < 1 || s.listwave_decimation > 32)
        refuse(path, "listwave.decimation must be from 1 to 32");
    if (s.listwave_length < 8 || s.listwave_length > 1256 || s.listwave_length % 4 != 0)
        refuse(path, "listwave.length must be from 8 to 1256 and a multiple of 4");
    if (s.listwave_extra > 0x7FF)
        refuse(path, "listwave.extra must be from 0 to 2047");
    if (!(s.dpp.gain > 0))
        refuse(path, "dpp.gain must be above 0");
    return s;
}

std::string settings_text(const Settings& s) {
    std::ostringstream o;
    configuration c = s.dpp;
    o << "# vxn-dpp acquisition settings (TOML). Every key is optional; a missing key\n"
         "# keeps the value shown here. Use with: vxn-dpp acquire ... --config FILE\n\n"
         "[dpp]  # pulse processing, written to every board before the acquisition\n";
    o.precision(17);
    for (const dpp_field& f : dpp_fields()) {
        std::ostringstream value;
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
        std::string line = std::string(f.key) + " = " + value.str();
        line.resize(std::max<std::size_t>(line.size(), 32), ' ');
        o << line << "# " << comment(f) << "\n";
    }
    o << "\n[input]  # input coupling; left as it is on the boards when absent\n"
         "# coupling = \"AC_Fast\"          # DC_RinHighImp, DC_RinLowImp, AC_Slow, AC_Fast\n"
         "\n[gating]  # gating of map points by the auxiliary input; unchanged when absent\n"
         "# mode = \"FreeRunning\"          # FreeRunning, TriggerRising, TriggerFalling,\n"
         "                                 # TriggerBoth, GatedHigh, GatedLow\n"
         "\n[waveform]  # --mode waveform\n"
      << "decimation = " << s.wave_decimation << "                  # 1 to 32\n"
      << "trigger_mask = " << s.wave_trigger_mask << "                # 3-bit trigger source mask\n"
      << "trigger_level = " << s.wave_trigger_level << "               # 0 to 65535\n"
      << "length = " << s.wave_length << "                      # buffers of 16384 samples\n"
      << "\n[listwave]  # --mode listwave\n"
      << "decimation = " << s.listwave_decimation << "                  # 1 to 32\n"
      << "length = " << s.listwave_length
      << "                     # samples per event, 8 to 1256, a multiple of 4\n"
      << "extra = " << s.listwave_extra << "                       # 0 to 2047\n";
    return o.str();
}

std::string settings_summary(const Settings& s) {
    std::ostringstream o;
    configuration c = s.dpp;
    o.precision(12);
    for (const dpp_field& f : dpp_fields()) {
        void* field = f.at(c);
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
    return o.str();
}

}  // namespace vxntool
