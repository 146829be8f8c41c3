#include "runner/text/seconds.hpp"

#include <array>
#include <charconv>

namespace runner {

std::string fixed_seconds(std::chrono::nanoseconds duration, int decimals) {
    const double seconds = std::chrono::duration<double>(duration).count();
    // to_chars rounds exactly and ignores the C locale's decimal point.
    std::array<char, 32> buffer{};
    const auto result =
        std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed, decimals);
    return std::string(buffer.data(), result.ptr);
}

std::string shortest_seconds(std::chrono::nanoseconds duration) {
    const double seconds = std::chrono::duration<double>(duration).count();
    // The fixed format without a precision is the shortest round-trip form in
    // plain notation, so no exponent needs expanding. A duration's range of
    // +-9.3e9 s needs at most 10 integer and 26 fractional digits, so the
    // buffer always holds the result.
    std::array<char, 64> buffer{};
    const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), seconds, std::chars_format::fixed);
    return std::string(buffer.data(), result.ptr);
}

}  // namespace runner
