#pragma once

// What changes from run to run in a report, masked so that whole reports
// can be compared with expected text: thread ids, durations, and the lines
// and columns of checks in a source that is still being edited.

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace runner::test_support {

// "thread 'x' (12345) panicked at" becomes "thread 'x' (<TID>) panicked at".
inline std::string mask_thread_ids(const std::string& text) {
    static const std::regex id(R"(' \([0-9]+\) panicked at )");
    return std::regex_replace(text, id, "' (<TID>) panicked at ");
}

// "panicked at <source>:12:5:" becomes "panicked at <source>:L:C:".
inline std::string mask_locations(const std::string& text, const std::string& source) {
    const std::regex location("panicked at " +
                              std::regex_replace(source, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                              ":[0-9]+:[0-9]+:");
    return std::regex_replace(text, location, "panicked at " + source + ":L:C:");
}

// The console report's times: "finished in 0.12s" becomes "finished in
// <T>s" and " <0.123s>" becomes " <T>".
inline std::string mask_console_times(const std::string& text) {
    static const std::regex finished(R"(finished in [0-9]+\.[0-9]{2}s)");
    static const std::regex exec_time(R"( <[0-9]+\.[0-9]{3}s>)");
    return std::regex_replace(std::regex_replace(text, finished, "finished in <T>s"), exec_time, " <T>");
}

// The machine-readable reports' times ("exec_time": 0.5 and time="0.5")
// become T, except 0, which a run without time reporting must show exactly.
// A time not in the reports' number form (no exponent, no sign, a fraction
// only with a non-zero last digit) fails the calling test.
inline std::string mask_machine_times(const std::string& text) {
    static const std::regex number(R"((0|[1-9][0-9]*)(\.[0-9]*[1-9])?)");
    static const std::regex json_time(R"(("exec_time": )([^ ,}]*))");
    static const std::regex junit_time(R"(( time=")([^"]*))");
    std::string masked = text;
    for (const std::regex* pattern : {&json_time, &junit_time}) {
        std::string out;
        auto last = masked.cbegin();
        for (std::sregex_iterator it(masked.cbegin(), masked.cend(), *pattern), end; it != end; ++it) {
            const std::smatch& m = *it;
            EXPECT_TRUE(std::regex_match(m[2].str(), number)) << "time in the wrong form: " << m[2].str();
            out.append(last, m[2].first);
            out += m[2].str() == "0" ? "0" : "T";
            last = m[2].second;
        }
        out.append(last, masked.cend());
        masked = std::move(out);
    }
    return masked;
}

}  // namespace runner::test_support
