#include "runner/platform/command_line.hpp"

namespace runner::platform {

namespace {

bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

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

}  // namespace runner::platform
