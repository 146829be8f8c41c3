#include "runner/platform/copy_tree.hpp"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runner/base/scope_guard.hpp"
#include "runner/platform/copy_tree_system.hpp"

// The copy of a tree on every system: what is copied and what left out, the
// budget, the name of the copy's folder and the removal of a copy that
// failed. What it asks of the system is in copy_tree_system.hpp.

namespace runner::platform {

namespace {

namespace fs = std::filesystem;
namespace sys = copy_tree_system;

constexpr std::size_t chunk_size = std::size_t{1024} * 1024;
constexpr int last_suffix = 99;

// Why an entry of this kind stays out of a copy; null for the kinds copied.
const char* kind_left_out(sys::Kind kind) {
    switch (kind) {
        case sys::Kind::directory:
        case sys::Kind::file:
        case sys::Kind::link: return nullptr;
        case sys::Kind::fifo: return "a FIFO";
        case sys::Kind::socket: return "a socket";
        case sys::Kind::device: return "a device";
        case sys::Kind::unknown: break;
    }
    return "an entry of an unknown kind";
}

// A step of a copy: done, or the error that ends the copy.
using Step = Expected<void, CopyTreeError>;

Unexpected<CopyTreeError> copy_error(CopyTreeError error) { return runner::unexpected(std::move(error)); }

// Copies one tree into an opened folder; the caller removes the folder when
// it returns an error.
class TreeCopy {
public:
    // `made` is the folder, which the copy must not meet again should it lie
    // inside the source.
    TreeCopy(const fs::path& source, const fs::path& folder, const sys::Identity& made, const RunStop& stop,
             std::uint64_t budget)
        : source_(source), folder_(folder), made_(made), stop_(stop), budget_left_(budget) {}

    Step run(sys::Directory source_root, sys::Directory folder) {
        std::vector<Level> stack;
        stack.push_back({std::move(source_root), std::move(folder), {}});
        while (!stack.empty()) {
            if (stop_.requested()) return cancelled();
            Level& level = stack.back();
            auto next = sys::next_entry(level.source);
            if (!next) return copy_error({next.error(), source_ / level.relative});
            if (!*next) {
                stack.pop_back();
                continue;
            }
            const sys::Entry& entry = **next;
            const fs::path relative = level.relative / entry.name;
            if (entry.error) {
                if (auto noted = note(relative, sys::unreadable("it could not be examined: ", entry.error)); !noted) {
                    return noted;
                }
                continue;
            }
            if (const char* kind = kind_left_out(entry.kind)) {
                leave_out(relative, kind);
                continue;
            }
            Step step;
            if (entry.kind == sys::Kind::directory) {
                if (stack.size() > copy_depth_limit) {
                    leave_out(relative, "it is more than " + std::to_string(copy_depth_limit) + " directories deep");
                    continue;
                }
                std::optional<Level> child;
                step = open_directory(level, entry, relative, child);
                // Pushed last: it moves the levels, `level` among them.
                if (child) stack.push_back(std::move(*child));
            } else if (entry.kind == sys::Kind::link) {
                if (auto copied = sys::copy_link(level.source, level.target, entry); !copied) {
                    step = note(relative, copied.error());
                }
            } else {
                step = copy_file(level, entry, relative);
            }
            if (!step) return step;
        }
        return {};
    }

    std::vector<LeftOut> take_left_out() { return std::move(left_out_); }

private:
    struct Level {
        sys::Directory source;
        sys::Directory target;
        fs::path relative;  // empty for the root
    };

    // Makes the copy of a directory and opens both sides; leaves `child`
    // empty when the source cannot be opened.
    Step open_directory(const Level& level, const sys::Entry& entry, const fs::path& relative,
                        std::optional<Level>& child) {
        auto source = sys::open_source_directory(level.source, entry.name);
        if (!source) return note(relative, sys::unreadable("it could not be opened: ", source.error()));
        const auto identity = sys::identity_of(*source);
        if (!identity) return copy_error({identity.error(), source_ / relative});
        if (*identity == made_) {
            leave_out(relative, "it is the copy itself");
            return {};
        }
        if (auto made = sys::make_directory(level.target, entry.name); !made) {
            return copy_error({made.error(), folder_ / relative});
        }
        auto target = sys::open_made_directory(level.target, entry.name, *source);
        if (!target) return copy_error({target.error(), folder_ / relative});
        child = Level{std::move(source).value(), std::move(target).value(), relative};
        return {};
    }

    Step copy_file(const Level& level, const sys::Entry& entry, const fs::path& relative) {
        const auto in = sys::open_source_file(level.source, entry);
        if (!in) return note(relative, in.error());
        sys::DataMap map{budget_left_, {}, 0};
        if (auto mapped = sys::map_data(*in, map); !mapped) return copy_error({mapped.error(), source_ / relative});
        if (map.data > budget_left_) {
            leave_out(relative, over_budget_reason(in->size, map.data, budget_left_));
            return {};
        }

        const auto out = sys::create_file(level.target, entry.name, *in);
        if (!out) return copy_error({out.error(), folder_ / relative});
        if (!map.extents.empty() && buffer_.empty()) buffer_.resize(chunk_size);
        for (const sys::Extent& extent : map.extents) {
            for (std::uint64_t done = 0; done < extent.length;) {
                if (stop_.requested()) return cancelled();
                const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(extent.length - done, chunk_size));
                const auto read = sys::read_at(in->file, extent.offset + done, {buffer_.data(), want});
                if (!read) return copy_error({read.error(), source_ / relative});
                // The file shrank since it was measured: its end is a hole now.
                if (*read == 0) break;
                if (auto written = sys::write_at(*out, extent.offset + done, {buffer_.data(), *read}); !written) {
                    return copy_error({written.error(), folder_ / relative});
                }
                done += *read;
                budget_left_ -= *read;
            }
        }
        if (auto finished = sys::finish_file(*out, *in); !finished) {
            return copy_error({finished.error(), folder_ / relative});
        }
        return {};
    }

    // Takes what kept an entry from the copy: nothing to say when it is
    // gone, a note when it is left out, and the end of the copy on an error.
    Step note(const fs::path& relative, const sys::Miss& miss) {
        switch (miss.status) {
            case sys::Miss::Status::gone: break;
            case sys::Miss::Status::left_out: leave_out(relative, miss.reason); break;
            case sys::Miss::Status::source_failed: return copy_error({miss.error, source_ / relative});
            case sys::Miss::Status::target_failed: return copy_error({miss.error, folder_ / relative});
        }
        return {};
    }
    void leave_out(const fs::path& relative, std::string reason) { left_out_.push_back({relative, std::move(reason)}); }
    Unexpected<CopyTreeError> cancelled() const {
        return copy_error({std::make_error_code(std::errc::operation_canceled), folder_});
    }

    const fs::path& source_;
    const fs::path& folder_;
    const sys::Identity& made_;
    const RunStop& stop_;
    std::uint64_t budget_left_;
    std::vector<LeftOut> left_out_;
    std::vector<char> buffer_;  // one chunk, made at the first file with data
};

bool is_one_component(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(sys::name_separators()) == std::string_view::npos;
}

}  // namespace

namespace copy_tree_system {

Miss unreadable(std::string_view why, const std::error_code& error) {
    if (error == std::errc::no_such_file_or_directory) return {};
    return left_out(std::string(why) + error.message());
}

Miss left_out(std::string reason) { return {Miss::Status::left_out, std::move(reason), {}}; }

Miss source_failed(const std::error_code& error) { return {Miss::Status::source_failed, {}, error}; }

Miss target_failed(const std::error_code& error) { return {Miss::Status::target_failed, {}, error}; }

}  // namespace copy_tree_system

Expected<CopiedTree, CopyTreeError> copy_tree(const fs::path& source, const fs::path& destination,
                                              std::string_view name, const RunStop& stop, std::uint64_t budget) {
    try {
        const fs::path base = sys::name_path(name);
        if (!is_one_component(name)) {
            return copy_error({std::make_error_code(std::errc::invalid_argument), destination / base});
        }
        if (stop.requested()) {
            return copy_error({std::make_error_code(std::errc::operation_canceled), destination / base});
        }
        // The destination itself is the caller's to name, and may be reached
        // through links (a temporary directory often is); what is in it is
        // never followed.
        auto into = sys::open_destination(destination);
        if (!into) return copy_error({into.error(), destination});
        auto from = sys::open_source(source);
        if (!from) return copy_error({from.error(), source});

        // Whatever has the name, a link (even a dangling one) included, is
        // never followed: the next name is tried.
        fs::path chosen = base;
        for (int suffix = 1;; ++suffix) {
            auto made = sys::make_directory(*into, chosen);
            if (made) break;
            if (made.error() != std::errc::file_exists || suffix > last_suffix) {
                return copy_error({made.error(), destination / chosen});
            }
            chosen = base;
            chosen += "." + std::to_string(suffix);
        }
        const fs::path folder = destination / chosen;
        // Declared before the folder is opened, so that it is closed before
        // it is removed, should the copy fail.
        auto remove_folder =
            runner::ScopeGuard([&into, &chosen, &folder] { sys::remove_folder(*into, chosen, folder); });
        auto target = sys::open_made_directory(*into, chosen, *from);
        if (!target) return copy_error({target.error(), folder});
        const auto made = sys::identity_of(*target);
        if (!made) return copy_error({made.error(), folder});
        TreeCopy copy(source, folder, *made, stop, budget);
        if (auto copied = copy.run(std::move(from).value(), std::move(target).value()); !copied) {
            return runner::unexpected(std::move(copied).error());
        }
        remove_folder.dismiss();
        return CopiedTree{folder, copy.take_left_out()};
    } catch (const std::bad_alloc&) {
        return copy_error({std::make_error_code(std::errc::not_enough_memory), destination / sys::name_path(name)});
    }
}

}  // namespace runner::platform
