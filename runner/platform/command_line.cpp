#include "runner/platform/command_line.hpp"

namespace runner::platform {

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

void append_program(std::string& line, std::string_view program) {
    // The runtime takes argv[0] up to the next blank, or, when it starts
    // with a quote, up to the next quote, backslashes and all.
    if (!program.empty() && program.find_first_of(" \t") == std::string_view::npos) {
        line += program;
        return;
    }
    line += '"';
    line += program;
    line += '"';
}

void append_argument(std::string& line, std::string_view argument) {
    if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
        line += argument;
        return;
    }
    // Backslashes are plain unless a run of them ends at a quote: then each
    // counts twice, and an odd one escapes the quote. The closing quote is
    // one such, so a run at the end of the argument is doubled.
    line += '"';
    std::size_t backslashes = 0;
    for (const char c : argument) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        line.append(c == '"' ? 2 * backslashes + 1 : backslashes, '\\');
        backslashes = 0;
        line += c;
    }
    line.append(2 * backslashes, '\\');
    line += '"';
}

}  // namespace

std::vector<std::u16string> split_command_line(std::u16string_view line) {
    std::vector<std::u16string> args;
    std::size_t at = 0;
    const auto more = [&] { return at < line.size(); };

    std::u16string program;
    bool quoted = false;
    while (more() && (quoted || !is_blank(line[at]))) {
        if (line[at] == u'"') {
            quoted = !quoted;
        } else {
            program += line[at];
        }
        ++at;
    }
    args.push_back(std::move(program));

    for (;;) {
        while (more() && is_blank(line[at])) {
            ++at;
        }
        if (!more()) {
            return args;
        }
        std::u16string arg;
        quoted = false;
        while (more()) {
            std::size_t slashes = 0;
            while (more() && line[at] == u'\\') {
                ++slashes;
                ++at;
            }
            if (more() && line[at] == u'"') {
                arg.append(slashes / 2, u'\\');
                if (slashes % 2 == 1) {
                    arg += u'"';
                } else if (quoted && at + 1 < line.size() && line[at + 1] == u'"') {
                    arg += u'"';
                    ++at;
                } else {
                    quoted = !quoted;
                }
                ++at;
                continue;
            }
            arg.append(slashes, u'\\');
            if (!more() || (!quoted && is_blank(line[at]))) {
                break;
            }
            arg += line[at];
            ++at;
        }
        args.push_back(std::move(arg));
    }
}

std::string windows_command_line(std::string_view program, const std::vector<std::string>& args) {
    std::string line;
    append_program(line, program);
    for (const auto& argument : args) {
        line += ' ';
        append_argument(line, argument);
    }
    return line;
}

}  // namespace runner::platform
