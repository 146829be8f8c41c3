#include "kivo/live.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <exception>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "kivo/agent_id.hpp"
#include "kivo/registry.hpp"

namespace kivo {

namespace {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;
using Args = std::span<const std::string>;

struct Subcommand;

// One run of a subcommand: its arguments are those after the subcommand's name,
// already within the subcommand's argument count.
struct Call {
    const Context& context;
    const Subcommand& command;
    Args args;
};

struct Subcommand {
    std::string_view name;
    std::string_view operands;  // as the usage text shows them
    std::string_view about;
    std::size_t min_args;
    std::size_t max_args;
    int (*handler)(const Call&);
};

int list_live(const Call& call);
int list_psyches(const Call& call);
int pulse_wait(const Call& call);
int psyche_download(const Call& call);
int clear_psyche(const Call& call);
int context_save(const Call& call);
int fork_agent(const Call& call);
int pick_spec(const Call& call);

constexpr std::array<Subcommand, 8> subcommands{{
    {"list", "", "List live agents", 0, 0, list_live},
    {"list-psyches", "", "List agents that have a saved context", 0, 0, list_psyches},
    {"pulse-wait", "<SECONDS>", "Wait one pulse period (at least 60 seconds)", 1, 1, pulse_wait},
    {"psyche-download", "<ID>", "Print an agent's saved context", 1, 1, psyche_download},
    {"clear-psyche", "<ID>", "Remove an agent's saved context", 1, 1, clear_psyche},
    {"context-save", "<ID> <SUMMARY>", "Save a summary as an agent's context", 2, 2, context_save},
    {"fork", "<SRC> <NEW>", "Start an agent from a copy of another's saved context", 2, 2, fork_agent},
    {"pick-spec", "[--resolve <ID>]", "Propose an agent to work with, as JSON", 0, 2, pick_spec},
}};

struct Starter {
    std::string_view label;
    std::string_view description;
};

// Offered by pick-spec when the project has no agent yet.
constexpr std::array<Starter, 3> starters{{
    {"repo-bug-handler", "Triage and fix bugs reported against this repository"},
    {"code-reviewer", "Review pending changes before they land"},
    {"docs-keeper", "Keep the documentation in step with the code"},
}};

// Each message goes out in one insertion: standard error is unbuffered, and
// piecewise insertion would cost a write per piece and let the lines of
// concurrent writers interleave.
void write_line(std::ostream& stream, std::string text) {
    text += '\n';
    stream << text;
}

void note(const Context& context, std::string text) { write_line(context.err, std::move(text)); }

int fail(const Context& context, std::string_view message) {
    write_line(context.err, "error: " + std::string(message));
    return exit_failure;
}

std::string top_usage() {
    return "Usage: kivo <COMMAND>\n"
           "\n"
           "Commands:\n"
           "  live  Work with live agents and their saved contexts\n"
           "\n"
           "Options:\n"
           "  -h, --help  Print help\n";
}

std::string synopsis(const Subcommand& command) {
    std::string text(command.name);
    if (!command.operands.empty()) {
        text += ' ';
        text += command.operands;
    }
    return text;
}

std::string live_usage() {
    std::size_t width = 0;
    for (const auto& command : subcommands) {
        width = std::max(width, synopsis(command).size());
    }
    std::string text =
        "Usage: kivo live <COMMAND>\n"
        "\n"
        "Work with live agents and their saved contexts.\n"
        "\n"
        "Commands:\n";
    for (const auto& command : subcommands) {
        const std::string shown = synopsis(command);
        text += "  " + shown + std::string(width - shown.size() + 2, ' ');
        text += command.about;
        text += '\n';
    }
    text +=
        "\n"
        "Options:\n"
        "  -h, --help  Print help\n"
        "\n"
        "State lives under $ZEB_HOME, by default $HOME/.zeb.\n";
    return text;
}

std::string subcommand_usage(const Subcommand& command) {
    return "Usage: kivo live " + synopsis(command) + "\n\nFor more information, try 'kivo live --help'.\n";
}

int usage_error(const Context& context, std::string_view message, const std::string& usage) {
    context.err << "error: " + std::string(message) + "\n\n" + usage;
    return exit_usage;
}

int usage_error(const Call& call, std::string_view message) {
    return usage_error(call.context, message, subcommand_usage(call.command));
}

std::optional<fs::path> require_state_dir(const Context& context) {
    if (auto zeb_home = context.env("ZEB_HOME"); zeb_home && !zeb_home->empty()) {
        return fs::path(*zeb_home);
    }
    if (auto home = context.env("HOME"); home && !home->empty()) {
        return fs::path(*home) / ".zeb";
    }
    fail(context, "cannot find the state directory: set ZEB_HOME (or HOME, for $HOME/.zeb)");
    return std::nullopt;
}

std::optional<AgentId> require_id(const Context& context, std::string_view text) {
    if (auto id = AgentId::from(text)) {
        return id;
    }
    fail(context, "invalid agent id '" + printable(text) + "': " + agent_id_problem(text).value_or(""));
    return std::nullopt;
}

fs::path tracked_dir(const fs::path& state_dir) { return state_dir / "psyches" / "tracked"; }

fs::path context_path(const fs::path& state_dir, const AgentId& id) {
    return tracked_dir(state_dir) / (id.str() + ".md");
}

// An agent and the file of its saved context.
struct ContextTarget {
    AgentId id;
    fs::path path;
};

// Checks the id and finds the state directory; nullopt once a problem with
// either has been reported.
std::optional<ContextTarget> require_context(const Context& context, std::string_view text) {
    auto id = require_id(context, text);
    if (!id) {
        return std::nullopt;
    }
    const auto state_dir = require_state_dir(context);
    if (!state_dir) {
        return std::nullopt;
    }
    fs::path path = context_path(*state_dir, *id);
    return ContextTarget{std::move(*id), std::move(path)};
}

enum class Presence { absent, present, broken };

// Whether a saved context is at `path`. Anything else there (a directory, an
// unreadable parent) is reported and makes the answer `broken`.
Presence context_presence(const Context& context, const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    // not_found also covers a parent that is not a directory.
    if (status.type() == fs::file_type::not_found) {
        return Presence::absent;
    }
    if (ec) {
        fail(context, "cannot look at " + path.string() + ": " + ec.message());
        return Presence::broken;
    }
    if (status.type() != fs::file_type::regular) {
        fail(context, path.string() + " is not a regular file");
        return Presence::broken;
    }
    return Presence::present;
}

std::optional<std::string> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::string data;
    std::array<char, 64 * 1024> chunk;
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
        data.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return data;
}

// An open file descriptor, closed when it goes.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const noexcept { return fd_; }

    // Closes it now and says whether that went well: some file systems report
    // a failed write only here. The descriptor is gone either way.
    bool close() noexcept { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// A path whose file is removed when this goes, unless it was kept.
class RemovedUnlessKept {
public:
    explicit RemovedUnlessKept(fs::path path) : path_(std::move(path)) {}
    RemovedUnlessKept(const RemovedUnlessKept&) = delete;
    RemovedUnlessKept& operator=(const RemovedUnlessKept&) = delete;
    ~RemovedUnlessKept() {
        if (!kept_) {
            std::error_code ignored;
            fs::remove(path_, ignored);
        }
    }

    void keep() noexcept { kept_ = true; }

private:
    fs::path path_;
    bool kept_ = false;
};

// A name beside `path` that no one can predict: "<name>.<16 hex digits>.partial".
// Nothing can be planted at it in advance, and concurrent writers each get
// their own. It never ends in ".md", so a listing never takes it for a context.
fs::path unpredictable_sibling(const fs::path& path) {
    static constexpr std::string_view hex = "0123456789abcdef";
    std::random_device random;
    std::string suffix = ".";
    for (int word = 0; word < 2; ++word) {
        std::uint32_t bits = random();
        for (int digit = 0; digit < 8; ++digit, bits >>= 4) {
            suffix += hex[bits & 0xf];
        }
    }
    suffix += ".partial";
    fs::path sibling = path;
    sibling += suffix;
    return sibling;
}

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) {
            continue;
        }
        // No progress at all would repeat forever.
        if (written <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Writes `text` to a new sibling of `path` and renames it over `path`: a
// reader never sees half a context, and a failed write leaves the old one in
// place. Returns what went wrong, if anything.
std::optional<std::string> replace_file(const fs::path& path, const std::string& text) {
    // O_EXCL and O_NOFOLLOW refuse anything already at the name, a link
    // above all, so the bytes go to a file this call made and nowhere else.
    // 0666 less the umask is what a file created by the stream library gets.
    constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    constexpr int attempts = 16;
    fs::path partial;
    int fd = -1;
    for (int attempt = 0; attempt < attempts && fd < 0; ++attempt) {
        partial = unpredictable_sibling(path);
        do {
            fd = ::open(partial.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0 && errno != EEXIST) {
            break;
        }
    }
    if (fd < 0) {
        return "cannot create " + partial.string();
    }
    RemovedUnlessKept removal(partial);
    FileDescriptor file(fd);
    if (!write_all(file.get(), text) || !file.close()) {
        return "cannot write " + partial.string();
    }
    // rename() replaces whatever is at `path`, a link included, and does not
    // follow it.
    std::error_code ec;
    fs::rename(partial, path, ec);
    if (ec) {
        return "cannot move " + partial.string() + " to " + path.string() + ": " + ec.message();
    }
    removal.keep();
    return std::nullopt;
}

// The ids named by the regular files in `dir` whose names end in `suffix`,
// sorted; nullopt once an error is reported. A missing directory holds none,
// and files whose names are no agent id are not agents' files and are passed
// over.
std::optional<std::vector<std::string>> collect_ids(const Context& context, const fs::path& dir,
                                                    std::string_view suffix) {
    std::vector<std::string> ids;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (!it->is_regular_file(type_ec)) {
            continue;
        }
        std::string name = it->path().filename().string();
        if (!name.ends_with(suffix)) {
            continue;
        }
        name.resize(name.size() - suffix.size());
        if (!agent_id_problem(name)) {
            ids.push_back(std::move(name));
        }
    }
    if (ec && ec != std::errc::no_such_file_or_directory) {
        fail(context, "cannot read " + dir.string() + ": " + ec.message());
        return std::nullopt;
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

int print_ids(const Context& context, const std::vector<std::string>& ids, std::string_view when_none) {
    if (ids.empty()) {
        note(context, std::string(when_none));
        return exit_success;
    }
    std::string text;
    for (const auto& id : ids) {
        text += id;
        text += '\n';
    }
    context.out << text;
    return exit_success;
}

int list_live(const Call& call) {
    const auto state_dir = require_state_dir(call.context);
    if (!state_dir) {
        return exit_failure;
    }
    const auto ids = collect_ids(call.context, *state_dir / "live", "");
    return ids ? print_ids(call.context, *ids, "No live agents.") : exit_failure;
}

int list_psyches(const Call& call) {
    const auto state_dir = require_state_dir(call.context);
    if (!state_dir) {
        return exit_failure;
    }
    const auto ids = collect_ids(call.context, tracked_dir(*state_dir), ".md");
    return ids ? print_ids(call.context, *ids, "No psyche agents.") : exit_failure;
}

int pulse_wait(const Call& call) {
    const std::string& text = call.args[0];
    const char* const last = text.data() + text.size();
    std::int64_t seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), last, seconds);
    if (text.empty() || ec != std::errc{} || end != last) {
        return usage_error(call, "invalid pulse period '" + printable(text) + "': expected a whole number of seconds");
    }
    if (seconds < min_pulse_period.count()) {
        return fail(call.context, "Minimum pulse period is " + std::to_string(min_pulse_period.count()) +
                                      " seconds (got " + text + ")");
    }
    call.context.sleep(std::chrono::seconds{seconds});
    return exit_success;
}

int psyche_download(const Call& call) {
    const auto target = require_context(call.context, call.args[0]);
    if (!target) {
        return exit_failure;
    }
    const AgentId& id = target->id;
    const fs::path& path = target->path;
    switch (context_presence(call.context, path)) {
        case Presence::absent:
            return fail(call.context, "NO-CONTEXT:" + id.str() + " (no saved context for this agent)");
        case Presence::broken:
            return exit_failure;
        case Presence::present:
            break;
    }
    const auto bytes = read_file(path);
    if (!bytes) {
        return fail(call.context, "cannot read " + path.string());
    }
    call.context.out << *bytes;
    return exit_success;
}

int clear_psyche(const Call& call) {
    const auto target = require_context(call.context, call.args[0]);
    if (!target) {
        return exit_failure;
    }
    const AgentId& id = target->id;
    const fs::path& path = target->path;
    switch (context_presence(call.context, path)) {
        case Presence::absent:
            note(call.context, "Nothing to clear: '" + id.str() + "' has no saved context.");
            return exit_success;
        case Presence::broken:
            return exit_failure;
        case Presence::present:
            break;
    }
    std::error_code ec;
    fs::remove(path, ec);
    if (ec) {
        return fail(call.context, "cannot remove " + path.string() + ": " + ec.message());
    }
    note(call.context, "Cleared the saved context of '" + id.str() + "'.");
    return exit_success;
}

int context_save(const Call& call) {
    const auto id = require_id(call.context, call.args[0]);
    if (!id) {
        return exit_failure;
    }
    const std::string& summary = call.args[1];
    // Saving nothing would silently wipe a context.
    if (summary.empty()) {
        return fail(call.context, "the summary is empty; nothing was saved");
    }
    const auto state_dir = require_state_dir(call.context);
    if (!state_dir) {
        return exit_failure;
    }
    const fs::path dir = tracked_dir(*state_dir);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) {
        return fail(call.context, "cannot create " + dir.string() + ": " + ec.message());
    }
    std::string text = "# Context of " + id->str() + "\n\n" + summary;
    if (!summary.ends_with('\n')) {
        text += '\n';
    }
    const fs::path path = context_path(*state_dir, *id);
    if (const auto problem = replace_file(path, text)) {
        return fail(call.context, *problem);
    }
    note(call.context, "Saved the context of '" + id->str() + "' to " + path.string() + ".");
    return exit_success;
}

int fork_agent(const Call& call) {
    const Context& context = call.context;
    const std::string& src_text = call.args[0];
    const std::string& new_text = call.args[1];
    // The tags before the ids are what scripts look for; the reason follows.
    const auto src = AgentId::from(src_text);
    if (!src) {
        return fail(context,
                    "INVALID_SRC:" + printable(src_text) + " (" + agent_id_problem(src_text).value_or("") + ")");
    }
    const auto new_id = AgentId::from(new_text);
    if (!new_id) {
        return fail(context,
                    "INVALID_NEW:" + printable(new_text) + " (" + agent_id_problem(new_text).value_or("") + ")");
    }
    const auto state_dir = require_state_dir(context);
    if (!state_dir) {
        return exit_failure;
    }
    const fs::path src_path = context_path(*state_dir, *src);
    const fs::path new_path = context_path(*state_dir, *new_id);
    const std::string exists = "EXISTS:" + new_id->str() + " (it already has a saved context; clear it first)";
    switch (context_presence(context, src_path)) {
        case Presence::absent:
            return fail(context, "NO_CONTEXT:" + src->str() + " (no saved context to fork from)");
        case Presence::broken:
            return exit_failure;
        case Presence::present:
            break;
    }
    switch (context_presence(context, new_path)) {
        case Presence::present:
            return fail(context, exists);
        case Presence::broken:
            return exit_failure;
        case Presence::absent:
            break;
    }
    std::error_code ec;
    // copy_options::none refuses an existing target, which also covers one
    // that appeared since the check above.
    fs::copy_file(src_path, new_path, fs::copy_options::none, ec);
    if (ec == std::errc::file_exists) {
        return fail(context, exists);
    }
    if (ec) {
        return fail(context, "cannot copy " + src_path.string() + " to " + new_path.string() + ": " + ec.message());
    }
    note(context, "Forked '" + src->str() + "' into '" + new_id->str() + "'.");
    return exit_success;
}

void emit(const Context& context, const ordered_json& answer) {
    std::string line = answer.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    line += '\n';
    context.out << line;
}

// The project's registry; an empty one when the file does not exist, and
// nullopt once an error is reported.
std::optional<Registry> load_registry(const Context& context, const fs::path& path) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (status.type() == fs::file_type::not_found) {
        return Registry{};
    }
    if (ec) {
        fail(context, "cannot read the agent registry " + path.string() + ": " + ec.message());
        return std::nullopt;
    }
    if (status.type() != fs::file_type::regular) {
        fail(context, "cannot read the agent registry " + path.string() + ": not a regular file");
        return std::nullopt;
    }
    const auto text = read_file(path);
    if (!text) {
        fail(context, "cannot read the agent registry " + path.string());
        return std::nullopt;
    }
    auto parsed = parse_registry(*text);
    if (auto* error = std::get_if<RegistryError>(&parsed)) {
        fail(context, "malformed agent registry " + path.string() + ": " + error->message);
        return std::nullopt;
    }
    return std::get<Registry>(std::move(parsed));
}

int pick_spec(const Call& call) {
    const Context& context = call.context;
    std::optional<std::string_view> resolve;
    if (!call.args.empty()) {
        if (call.args.size() != 2 || call.args[0] != "--resolve") {
            return usage_error(call, "unexpected argument '" + printable(call.args[0]) + "'");
        }
        resolve = call.args[1];
    }
    // An id that is no agent id is an answer, not a failure: the caller asked
    // and is told why not. It is refused before the registry is even read.
    if (resolve) {
        if (const auto problem = agent_id_problem(*resolve)) {
            emit(context, {{"kind", "resolve"},
                           {"error", "invalid agent id: '" + printable(*resolve) + "' (" + *problem + ")"}});
            return exit_success;
        }
    }

    const fs::path path = context.working_dir / ".claude" / "LIVE_AGENT_IDS.json";
    auto registry = load_registry(context, path);
    if (!registry) {
        return exit_failure;
    }
    auto& agents = registry->agents;

    if (resolve) {
        const bool known = std::any_of(agents.begin(), agents.end(),
                                       [&](const AgentEntry& agent) { return agent.id.str() == *resolve; });
        if (known) {
            emit(context, {{"kind", "resolve"}, {"id", std::string(*resolve)}});
        } else {
            emit(context, {{"kind", "resolve"},
                           {"error", "unknown agent id: '" + std::string(*resolve) + "' is not in " +
                                         printable(path.string())}});
        }
        return exit_success;
    }

    if (agents.empty()) {
        ordered_json options = ordered_json::array();
        for (const auto& starter : starters) {
            options.push_back(
                {{"label", std::string(starter.label)}, {"description", std::string(starter.description)}});
        }
        emit(context, {{"kind", "prompt-new"}, {"options", std::move(options)}});
        return exit_success;
    }

    const auto now = std::chrono::floor<std::chrono::seconds>(context.now());
    if (agents.size() == 1) {
        emit(context, {{"kind", "auto"},
                       {"id", agents.front().id.str()},
                       {"description", describe_activity(agents.front().last_active, now)}});
        return exit_success;
    }
    // Agents active at the same second keep their registry order.
    std::stable_sort(agents.begin(), agents.end(),
                     [](const AgentEntry& a, const AgentEntry& b) { return a.last_active > b.last_active; });
    ordered_json options = ordered_json::array();
    for (const auto& agent : agents) {
        options.push_back({{"label", agent.id.str()}, {"description", describe_activity(agent.last_active, now)}});
    }
    emit(context, {{"kind", "pick"}, {"options", std::move(options)}});
    return exit_success;
}

int run_live(Args args, const Context& context) {
    if (args.empty()) {
        return usage_error(context, "'kivo live' requires a subcommand", live_usage());
    }
    const std::string& name = args[0];
    if (name == "-h" || name == "--help") {
        context.out << live_usage();
        return exit_success;
    }
    const auto command = std::find_if(subcommands.begin(), subcommands.end(),
                                      [&](const Subcommand& candidate) { return candidate.name == name; });
    if (command == subcommands.end()) {
        return usage_error(context, "unrecognized subcommand '" + printable(name) + "'", live_usage());
    }
    const Args operands = args.subspan(1);
    const Call call{context, *command, operands};
    if (operands.size() < command->min_args || operands.size() > command->max_args) {
        return usage_error(call, "wrong number of arguments for '" + std::string(command->name) + "'");
    }
    return command->handler(call);
}

int run_top(Args args, const Context& context) {
    if (args.empty()) {
        return usage_error(context, "a command is required", top_usage());
    }
    const std::string& command = args[0];
    if (command == "-h" || command == "--help") {
        context.out << top_usage();
        return exit_success;
    }
    if (command == "live") {
        return run_live(args.subspan(1), context);
    }
    if (command.starts_with('-')) {
        return usage_error(context, "unexpected argument '" + printable(command) + "'", top_usage());
    }
    return usage_error(context, "unrecognized subcommand '" + printable(command) + "'", top_usage());
}

}  // namespace

int run(std::span<const std::string> args, const Context& context) {
    // Nothing escapes as a crash: a failed allocation or a file system error
    // nobody expected still ends as a message and exit status 1.
    try {
        return run_top(args, context);
    } catch (const std::exception& e) {
        return fail(context, e.what());
    }
}

}  // namespace kivo
