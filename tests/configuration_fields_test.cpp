// The list of the configuration record's fields (vxn/configuration_fields.h)
// against the record of the public header, which C programs rely on and which
// therefore stays as it is: the list names every member exactly once, in the
// record's order, each with the kind of its C type, a range and a line of
// text. A member added to the record and not to the list fails here.
#include "vxn/configuration_fields.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>

#include "VXN_DPP.h"

namespace {

// Converts to whatever member it initialises: `R{anything{}, ...}` compiles
// with at most as many initialisers as the aggregate R has members.
struct anything {
    template <class T>
    constexpr operator T() const noexcept {
        return T{};
    }
};

template <class R, class Indexes, class = void>
struct initialisable_with : std::false_type {};
template <class R, std::size_t... I>
struct initialisable_with<R, std::index_sequence<I...>,
                          std::void_t<decltype(R{(void(I), anything{})...})>> : std::true_type {};

template <class R, std::size_t N = 0>
constexpr std::size_t member_count() {
    if constexpr (initialisable_with<R, std::make_index_sequence<N + 1>>::value)
        return member_count<R, N + 1>();
    else
        return N;
}

// The C type of each kind.
using kind_u32 = uint32_t;
using kind_real = double;
using kind_boolean = bool;

struct listed {
    const char* name;
    std::size_t offset;
    bool of_its_kind;
    const char* unit;
    const char* range;
    const char* doc;
};

#define VXN_LISTED(member, kind, unit, range, python, doc)               \
    listed{#member,                                                      \
           offsetof(configuration, member),                              \
           std::is_same_v<decltype(configuration::member), kind_##kind>, \
           unit,                                                         \
           range,                                                        \
           doc},
constexpr listed fields[] = {VXN_CONFIGURATION_FIELDS(VXN_LISTED)};
#undef VXN_LISTED

TEST(configuration_fields, list_every_member_of_the_record_once_in_its_order) {
    // Members listed once each and in order are distinct: as many as the
    // record has are all of them.
    EXPECT_EQ(std::size(fields), member_count<configuration>())
        << "vxn/configuration_fields.h must list every member of configuration, each once";
    for (std::size_t k = 1; k < std::size(fields); ++k)
        EXPECT_GT(fields[k].offset, fields[k - 1].offset)
            << fields[k].name << " is listed after " << fields[k - 1].name
            << ", which is not before it in the record";
    for (const listed& f : fields) EXPECT_TRUE(f.of_its_kind) << f.name << ": another C type";
}

TEST(configuration_fields, each_has_a_range_and_a_line_of_text) {
    for (const listed& f : fields) {
        EXPECT_NE(std::string(f.range), "") << f.name;
        EXPECT_NE(std::string(f.doc), "") << f.name;
        for (const char* text : {f.unit, f.range, f.doc})
            EXPECT_EQ(std::string(text).find('\n'), std::string::npos) << f.name;
    }
}

}  // namespace
