// Agent id validation, the printable form of refused text, and the registry's
// UTC times. Input: any bytes, taken whole as an id and as a time.
//
// Invariants: AgentId::from accepts exactly what agent_id_problem does not
// object to, keeps the text, and an accepted id builds a path that stays in
// its directory under ZEB_HOME; the problem and the printable form are
// printable ASCII, and the printable form reads back to the input; a time
// that parses is written back as the same text by calendar arithmetic (the
// runner's own formatter takes nanosecond time points, which do not reach
// back to year 0).

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "fuzz/fuzz_input.hpp"
#include "kivo/agent_id.hpp"
#include "kivo/registry.hpp"

namespace {

namespace fs = std::filesystem;

using fuzz::printable_ascii;

// Reverses kivo::printable: "\\" is a backslash, "\xNN" one byte.
std::string unprintable(std::string_view shown) {
    std::string bytes;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            bytes += shown[i];
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            bytes += '\\';
            ++i;
        } else {
            fuzz::require(i + 3 < shown.size() && shown[i + 1] == 'x', "a stray backslash in printable text", shown);
            bytes += static_cast<char>(std::stoi(std::string(shown.substr(i + 2, 2)), nullptr, 16));
            i += 3;
        }
    }
    return bytes;
}

std::string utc_text(std::chrono::sys_seconds time) {
    const auto day = std::chrono::floor<std::chrono::days>(time);
    const std::chrono::year_month_day date(day);
    const std::chrono::hh_mm_ss clock(time - day);
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = fuzz::as_text(data, size);

    const std::string shown = kivo::printable(text);
    fuzz::require(printable_ascii(shown), "printable text is not printable ASCII", shown);
    fuzz::require(unprintable(shown) == text, "printable text does not read back", unprintable(shown), text);

    const auto problem = kivo::agent_id_problem(text);
    const auto id = kivo::AgentId::from(text);
    fuzz::require(problem.has_value() != id.has_value(), "the id check and AgentId::from disagree", text);
    if (problem) {
        fuzz::require(!problem->empty() && printable_ascii(*problem), "a problem is not printable ASCII", *problem);
    } else {
        fuzz::require(id->str() == text, "an accepted id changed", id->str(), text);
        const fs::path dir = "/home/user/.zeb/psyches/tracked";
        const fs::path path = (dir / (id->str() + ".md")).lexically_normal();
        fuzz::require(path.parent_path() == dir && path.filename() == id->str() + ".md",
                      "an accepted id leaves its directory", path.native(), dir.native());
    }

    if (const auto time = kivo::parse_utc_time(text)) {
        const std::string written = utc_text(*time);
        fuzz::require(written == text, "a parsed time is written back differently", written, text);
    }
    return 0;
}
