#pragma once

// Colour on the Windows console, which takes no escape sequences: a word is
// coloured by changing the text attributes of standard output's screen
// buffer before it is written and putting them back after. Only Windows has
// such a console (console_windows.cpp); elsewhere there is none to colour
// (console.cpp), and a terminal without a description gets plain output.

#include <cstdint>
#include <optional>

namespace runner::platform {

// The foreground bits of a console text attribute (blue, green, red,
// intensity) and the colours the report uses, as the console numbers them.
inline constexpr std::uint16_t console_foreground_mask = 0x000F;
inline constexpr std::uint16_t console_red = 0x0004;
inline constexpr std::uint16_t console_green = 0x0002;
inline constexpr std::uint16_t console_yellow = console_red | console_green;
// White on black, for a console that reports no attributes.
inline constexpr std::uint16_t console_default_attributes = 0x0007;

// The console colour of the report's colour `colour` (1 red, 2 green,
// 3 yellow, as setaf numbers them); 0 for any other.
constexpr std::uint16_t console_colour(int colour) {
    switch (colour) {
        case 1: return console_red;
        case 2: return console_green;
        case 3: return console_yellow;
        default: return 0;
    }
}

// `attributes` with the foreground replaced by `colour` (1 to 3): the
// background and every other bit are kept.
constexpr std::uint16_t attributes_with_colour(std::uint16_t attributes, int colour) {
    return static_cast<std::uint16_t>((attributes & ~console_foreground_mask) | console_colour(colour));
}

// The console colour handle of standard output. It is made whether or not
// standard output is a console; when it is not (a pipe, a file, or a system
// without such a console), every command does nothing. The handle it holds is the process's standard
// output, which the process owns and keeps open: nothing here closes it.
class ConsoleColours {
public:
    // Reads standard output's screen buffer attributes now; they are what
    // reset() restores (white on black when the console reported none).
    static ConsoleColours of_standard_output();

    bool is_console() const { return console_; }
    std::uint16_t original_attributes() const { return original_; }

    // Sets the foreground to colour 1 (red), 2 (green) or 3 (yellow) and
    // keeps the background. Text already written but still buffered must be
    // flushed first: the attribute applies to what the console receives next.
    void set_colour(int colour) const;
    // Restores the attributes read when the handle was made.
    void reset() const;

private:
    ConsoleColours(void* handle, std::uint16_t original, bool console)
        : handle_(handle), original_(original), console_(console) {}

    [[maybe_unused]] void* handle_;  // a HANDLE, not owned; none where no console exists
    std::uint16_t original_;
    bool console_;
};

// Where the system colours its console by text attributes, the console
// colour handle of standard output (as of_standard_output makes it);
// elsewhere none, and colour comes from escape sequences alone.
std::optional<ConsoleColours> console_colours_of_standard_output();

}  // namespace runner::platform
