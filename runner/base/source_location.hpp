#pragma once

// Where a call stands in the source: a function that ends its parameters
// with `SourceLocation where = SourceLocation::current()` learns the file,
// line and column of each call that leaves `where` out, and a helper that
// takes `where` itself and hands it on reports its own caller's place.
//
// It stands in for std::source_location, which not every standard library
// has (libc++ 15 does not), and reads the same place: clang's source
// builtins where the compiler has them, else g++'s std::source_location.
// The two compilers place a call differently. g++ gives the call's opening
// parenthesis; clang gives the start of the whole call expression, so for
// `a.b()\n .c(...)` it gives the line and column of `a`.

#include <cstdint>

#if !__has_builtin(__builtin_COLUMN)
#include <source_location>
#endif

namespace runner {

class SourceLocation {
public:
#if __has_builtin(__builtin_COLUMN)
    // The builtins in default arguments take the place of the call that
    // leaves them out, also through the default argument of the caller.
    static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                            std::uint_least32_t line = __builtin_LINE(),
                                            std::uint_least32_t column = __builtin_COLUMN()) noexcept {
        return SourceLocation(file, line, column);
    }
#else
    static constexpr SourceLocation current(std::source_location where = std::source_location::current()) noexcept {
        return SourceLocation(where.file_name(), where.line(), where.column());
    }
#endif

    // The path as the compiler was given it, less any prefix the build maps
    // away (-fmacro-prefix-map).
    constexpr const char* file_name() const noexcept { return file_; }
    // Both count from 1.
    constexpr std::uint_least32_t line() const noexcept { return line_; }
    constexpr std::uint_least32_t column() const noexcept { return column_; }

private:
    constexpr SourceLocation(const char* file, std::uint_least32_t line_number,
                             std::uint_least32_t column_number) noexcept
        : file_(file), line_(line_number), column_(column_number) {}

    const char* file_;
    std::uint_least32_t line_;
    std::uint_least32_t column_;
};

}  // namespace runner
