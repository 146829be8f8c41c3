/*
 * Sorts a command line into option occurrences and filters in one pass from left to right.
 * read_arguments runs an ArgumentReader, whose read() keeps an argument as a filter or hands it to
 * read_long or read_group; these look the option up and leave the recording to take(). The cursor
 * next_ is shared, because take() may consume the following argument as a value. The first error
 * ends the pass and replaces everything collected so far.
 */
#include "runner/run/argument_reader.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "runner/text/utf8.hpp"

namespace runner::cli {

namespace {

class ArgumentReader {
public:
    // Keeps only a view, so the strings must outlive the reader.
    explicit ArgumentReader(std::span<const std::string> args) : args_(args) {}

    // Applies the argument rules; the error is the first violation's message.
    Expected<void, Diagnostic> read(Occurrences& found) {
        bool options_ended = false;
        // The header has no increment: the body steps past each argument, and take() may step past
        // one more.
        for (next_ = 0; next_ < args_.size();) {
            const std::string& arg = args_[next_++];
            // An empty argument and a lone "-" are shorter than two characters and so count as
            // filters, as does everything after the first "--".
            if (options_ended || arg.size() < 2 || arg.front() != '-') {
                found.filters.push_back(arg);
            } else if (arg == "--") {
                options_ended = true;
            } else if (arg[1] == '-') {
                if (auto read = read_long(std::string_view(arg).substr(2), found); !read) return read;
            } else {
                if (auto read = read_group(std::string_view(arg).substr(1), found); !read) return read;
            }
        }
        return {};
    }

private:
    Expected<void, Diagnostic> read_long(std::string_view body, Occurrences& found) {
        // Only the first '=' splits, so "--name=a=b" has the value "a=b". "--name=" attaches an
        // empty value, which is not the same as attaching none.
        const auto equals = body.find('=');
        const std::string_view name = body.substr(0, equals);
        std::optional<std::string_view> attached;
        if (equals != std::string_view::npos) attached = body.substr(equals + 1);
        // "--h" is "-h": a one-character name denotes the letter option.
        const OptionEntry* entry = name.size() == 1 ? find_letter(name) : find_long(name);
        if (entry == nullptr) return unexpected(Diagnostic{"Unrecognized option: '" + std::string(name) + "'"});
        return take(*entry, name, attached, found);
    }

    Expected<void, Diagnostic> read_group(std::string_view letters, Occurrences& found) {
        while (!letters.empty()) {
            // A non-ASCII letter is named whole in the error message.
            const std::string_view letter = utf8_first_character(letters);
            letters.remove_prefix(letter.size());
            const OptionEntry* entry = find_letter(letter);
            if (entry == nullptr) return unexpected(Diagnostic{"Unrecognized option: '" + std::string(letter) + "'"});
            // If q is a flag and Z takes a value, "-qZx" records q and then gives Z the value "x".
            // An '=' is not stripped here: "-Z=x" gives "=x".
            if (entry->arity != Arity::Flag && !letters.empty()) {
                // "-Zunstable-options": the rest of the group is the value.
                return take(*entry, letter, letters, found);
            }
            if (auto taken = take(*entry, letter, std::nullopt, found); !taken) return taken;
        }
        return {};
    }

    // Records one occurrence of `entry`, looked up as `name`.
    Expected<void, Diagnostic> take(const OptionEntry& entry, std::string_view name,
                                    std::optional<std::string_view> attached, Occurrences& found) {
        std::string value;
        if (entry.arity == Arity::Flag) {
            if (attached) return unexpected(Diagnostic{"Option '" + std::string(name) + "' does not take an argument"});
        } else if (attached) {
            value = *attached;
        } else if (next_ < args_.size()) {
            // Taken even when it looks like an option: "--test-threads --exact".
            value = args_[next_++];
        } else {
            return unexpected(Diagnostic{"Argument to option '" + std::string(name) + "' missing"});
        }

        const auto index = static_cast<std::size_t>(entry.id);
        if (entry.arity == Arity::Repeatable) {
            found.skip.push_back(std::move(value));
        } else if (found.seen[index]) {
            // A flag or single-value option may occur once, whichever spelling was used, since
            // `seen` is indexed by the option's id. Repeatable options never get here.
            return unexpected(Diagnostic{"Option '" + display_name(entry) + "' given more than once"});
        } else {
            found.value[index] = std::move(value);
        }
        found.seen[index] = true;
        return {};
    }

    std::span<const std::string> args_;
    std::size_t next_ = 0;
};

}  // namespace

Expected<Occurrences, Diagnostic> read_arguments(std::span<const std::string> args) {
    Occurrences found;
    if (auto read = ArgumentReader(args).read(found); !read) return unexpected(std::move(read).error());
    return found;
}

}  // namespace runner::cli
