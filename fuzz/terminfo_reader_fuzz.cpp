// The reader of compiled terminal descriptions and the expander of their
// capabilities, on any bytes.
//
// Input: "<description>|||<capability>": the first field read as a compiled
// description and, when it is one, its colour sequences made; the second
// expanded as a capability with a few first parameters.
//
// Invariants: nothing reads outside the input (the sanitizers watch);
// a string read from a description holds no NUL; every expansion of text
// without '%' and "$<" is that text up to its first NUL; a description's
// colour sequences are the expansions of its own capabilities.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "runner/platform/terminfo_reader.hpp"

namespace {

using runner::platform::expand_capability;

void check_string(const std::optional<std::string>& value) {
    if (value) fuzz::require(value->find('\0') == std::string::npos, "a capability holds a NUL", *value);
}

void check_description(std::string_view bytes) {
    const std::optional<runner::platform::TerminfoEntry> entry = runner::platform::read_terminfo_entry(bytes);
    if (!entry) return;
    for (const auto* value : {&entry->setaf, &entry->setab, &entry->sgr0, &entry->sgr, &entry->op}) {
        check_string(*value);
    }
    const runner::platform::TerminalColours colours = runner::platform::terminal_colours_of(*entry);
    for (int n = 1; n <= 3; ++n) {
        const std::string& set = colours.set[static_cast<std::size_t>(n) - 1];
        if (!entry->setaf || !entry->setab || entry->colors <= n) {
            fuzz::require(set.empty(), "a colour the description cannot show has a sequence", set);
        } else {
            fuzz::require(set == expand_capability(*entry->setaf, n).value_or(""), "the colour is not setaf's", set);
        }
    }
}

void check_expansion(std::string_view capability) {
    const std::string_view text = capability.substr(0, capability.find('\0'));
    const bool literal = text.find('%') == std::string_view::npos && text.find("$<") == std::string_view::npos;
    for (const int p1 : {0, 1, 3, 255, -1, 2147483647}) {
        const std::optional<std::string> expanded = expand_capability(capability, p1);
        if (literal) {
            fuzz::require(expanded == std::string(text), "literal text changed", expanded.value_or("<none>"), text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::vector<std::string_view> parts = fuzz::fields(fuzz::as_text(data, size), 2);
    check_description(parts[0]);
    check_expansion(parts[1]);
    // The whole input as either.
    check_description(fuzz::as_text(data, size));
    check_expansion(fuzz::as_text(data, size));
    return 0;
}
