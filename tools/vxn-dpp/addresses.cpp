/*
 * Checks command-line text before it reaches the library. is_dotted_ipv4 scans four dot-separated
 * decimal parts, split_addresses cuts a list at '|', and address_fault uses both to give a
 * message, or "" when the text is accepted. The validator factories wrap these checks, and number
 * and board ranges, for CLI11 with their own messages.
 */
#include "addresses.h"

#include <cstdlib>
#include <iomanip>
#include <sstream>

namespace vxntool {

bool is_dotted_ipv4(const std::string& text) {
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        if (part > 0) {
            if (at >= text.size() || text[at] != '.')
                return false;
            ++at;
        }
        const std::size_t from = at;
        unsigned int value = 0;
        // Reading stops after four digits, so the value cannot wrap. A fourth digit then makes the
        // part too long.
        while (at < text.size() && at - from < 4 && text[at] >= '0' && text[at] <= '9')
            value = value * 10 + static_cast<unsigned int>(text[at++] - '0');
        const std::size_t digits = at - from;
        if (digits == 0 || digits > 3 || value > 255 || (digits > 1 && text[from] == '0'))
            return false;
    }
    return at == text.size();
}

std::vector<std::string> split_addresses(const std::string& text) {
    std::vector<std::string> pieces;
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = text.find('|', from);
        // Empty pieces are kept: "a||b" gives "a", "" and "b", and "" gives one empty piece, which
        // the address check then refuses.
        pieces.push_back(text.substr(from, bar == std::string::npos ? bar : bar - from));
        if (bar == std::string::npos)
            return pieces;
        from = bar + 1;
    }
}

std::string address_fault(const std::string& text, bool several) {
    const char* form = "a dotted IPv4 address (four numbers 0 to 255, e.g. 192.168.0.10)";
    // Without several, a text with '|' is checked whole and fails as a single address.
    if (!several || text.find('|') == std::string::npos)
        return is_dotted_ipv4(text) ? "" : "\"" + text + "\" is not " + form;
    for (const std::string& piece : split_addresses(text))
        if (!is_dotted_ipv4(piece))
            return "\"" + piece + "\" of \"" + text + "\" is not " + form;
    return "";
}

CLI::Validator address_check(bool several) {
    return CLI::Validator([several](std::string& text) { return address_fault(text, several); },
                          several ? "IPv4[|IPv4...]" : "IPv4");
}

CLI::Validator number_from(double min, double max) {
    std::ostringstream range;
    range << std::setprecision(10) << min << " to " << max;
    const std::string text_range = range.str();
    return CLI::Validator(
        [min, max, text_range](std::string& text) {
            double value = 0;
            // Written so that NaN fails too.
            if (CLI::detail::lexical_cast(text, value) && value >= min && value <= max)
                return std::string();
            return text + " is not a number from " + text_range;
        },
        "NUMBER:" + text_range);
}

CLI::Validator board_choice(unsigned int max) {
    CLI::Validator index = CLI::Range(0u, max);
    return CLI::Validator(
        [index, max](std::string& text) {
            if (text == "all")
                return std::string();
            // The range check gets a copy, and its message is replaced by one that also allows
            // "all".
            std::string copy = text;
            const std::string fault = index(copy);
            return fault.empty() ? fault
                                 : "must be all or a board index, 0 to " + std::to_string(max);
        },
        "all|0.." + std::to_string(max));
}

}  // namespace vxntool
