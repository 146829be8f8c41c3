#pragma once

// The pass/fail protocol of test functions. A check that does not hold writes
// the failure report to the thread's (captured) standard error and throws
// TestFailure, which leaves the test at once and releases everything the test
// owns on the way out; the runner catches it at the test function's boundary.
//
// Every failure is located at the failing check's call site, with the source
// path relative to the project root. In equality checks the actual value is
// the left side and the expected value the right side.

#include <concepts>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "runner/base/diagnostic.hpp"
#include "runner/base/expected.hpp"
#include "runner/base/source_location.hpp"
#include "runner/core/failure.hpp"

namespace runner {

// Raises a failure with `message`, its control characters but line feed and
// tab written out as visible_controls (runner/kit.hpp) writes them, so that
// a tool's text in it never acts on the terminal. On a thread whose output is captured the
// report goes into the captured output where it belongs only once the test's
// stack has unwound (when the capture is next read or ended): a message that
// embeds a large output is then never held twice while the test still holds
// that output.
[[noreturn]] void fail(std::string message, SourceLocation where = SourceLocation::current());

// Raw bytes, shown in failure messages as a list of decimal byte values.
using Bytes = std::vector<std::uint8_t>;

// The diagnostic form of a value in failure messages. Specialise it for
// further types: `static std::string format(const T&)`.
template <class T, class = void>
struct Debug;

template <std::integral T>
struct Debug<T> {
    static std::string format(T value) {
        if constexpr (std::is_same_v<T, bool>) {
            return value ? "true" : "false";
        } else {
            return std::to_string(value);
        }
    }
};

// A specialisation for values whose form can be large may also offer
// `static std::size_t size(const T&)`, the length of the form, and
// `static void append(std::string&, const T&)`: a failed check then writes
// the form straight into its message instead of copying it there.
template <>
struct Debug<Bytes> {
    static std::string format(const Bytes& bytes);
    static std::size_t size(const Bytes& bytes);
    static void append(std::string& out, const Bytes& bytes);
};

template <>
struct Debug<std::string_view> {
    static std::string format(std::string_view text) { return debug_quoted(text); }
};
template <>
struct Debug<std::string> : Debug<std::string_view> {};

template <class T>
std::string debug_form(const T& value) {
    return Debug<std::decay_t<T>>::format(value);
}

// Notes that say more than the two diagnostic forms about why a left and a
// right value of check_eq differ: where in a document they part, say. The
// primary template has none; a specialisation for a pair of types offers
// `static std::string explain(const L& left, const R& right)`, which a
// failed check_eq calls and hands to the runner as the failure's notes
// (kit.hpp, add_failure_notes), shown with KIVO_TEST_EXPLAIN.
template <class L, class R>
struct MismatchNotes {};

namespace detail {

// runner::kit::add_failure_notes, for the checks.
void hand_over_failure_notes(std::string_view notes);

template <class L, class R>
void add_mismatch_notes(const L& left, const R& right) {
    using Notes = MismatchNotes<std::decay_t<L>, std::decay_t<R>>;
    if constexpr (requires { Notes::explain(left, right); }) {
        hand_over_failure_notes(Notes::explain(left, right));
    }
}

template <class T>
concept SizedDebugForm = requires(std::string& out, const T& value) {
    { Debug<std::decay_t<T>>::size(value) } -> std::convertible_to<std::size_t>;
    Debug<std::decay_t<T>>::append(out, value);
};

// Capacity a check leaves after its message for the lines that frame it in
// the failure report, so that the report can be made in the message's own
// buffer (see fail).
inline constexpr std::size_t failure_report_room = 1024;

// One side of an equality message: formed at once, or, when its Debug can
// say how long the form is, written into the message later.
template <class T>
class SideForm {
public:
    explicit SideForm(const T& value) : value_(value) {
        if constexpr (!SizedDebugForm<T>) form_ = debug_form(value);
    }
    std::size_t size() const {
        if constexpr (SizedDebugForm<T>) {
            return Debug<std::decay_t<T>>::size(value_);
        } else {
            return form_.size();
        }
    }
    void append_to(std::string& out) const {
        if constexpr (SizedDebugForm<T>) {
            Debug<std::decay_t<T>>::append(out, value_);
        } else {
            out += form_;
        }
    }

private:
    const T& value_;
    std::string form_;
};

// "assertion `left == right` failed[: <message>]\n  left: <l>\n right: <r>",
// made in one buffer of the exact size plus failure_report_room.
template <class L, class R>
std::string equality_message(const L& left, const R& right, const std::string_view* message) {
    constexpr std::string_view opening = "assertion `left == right` failed";
    constexpr std::string_view left_label = "\n  left: ";
    constexpr std::string_view right_label = "\n right: ";
    const SideForm<L> left_form(left);
    const SideForm<R> right_form(right);
    std::string out;
    out.reserve(opening.size() + (message != nullptr ? 2 + message->size() : 0) + left_label.size() + left_form.size() +
                right_label.size() + right_form.size() + failure_report_room);
    out += opening;
    if (message != nullptr) {
        out += ": ";
        out += *message;
    }
    out += left_label;
    left_form.append_to(out);
    out += right_label;
    right_form.append_to(out);
    return out;
}

template <class M>
std::string make_message(M&& message) {
    if constexpr (std::is_invocable_v<M>) {
        return std::string(std::forward<M>(message)());
    } else {
        return std::string(std::forward<M>(message));
    }
}
}  // namespace detail

// Fails with `message` unless `condition` holds. `message` is a text or a
// callable returning one; a callable is only called when the check fails.
template <class M>
void check(bool condition, M&& message, SourceLocation where = SourceLocation::current()) {
    if (!condition) {
        fail(detail::make_message(std::forward<M>(message)), where);
    }
}

// Fails with "assertion `left == right` failed\n  left: <l>\n right: <r>" unless
// left == right.
template <class L, class R>
void check_eq(const L& left, const R& right, SourceLocation where = SourceLocation::current()) {
    if (!(left == right)) {
        detail::add_mismatch_notes(left, right);
        fail(detail::equality_message(left, right, nullptr), where);
    }
}

// As above, with "failed: <message>" in the first line. `message` is a text
// or a callable returning one; either is only made into the message when the
// check fails.
template <class L, class R, class M>
void check_eq(const L& left, const R& right, M&& message, SourceLocation where = SourceLocation::current()) {
    if (!(left == right)) {
        detail::add_mismatch_notes(left, right);
        const std::string text = detail::make_message(std::forward<M>(message));
        const std::string_view view = text;
        fail(detail::equality_message(left, right, &view), where);
    }
}

// The text of an error in failure messages: a diagnostic (or a text) as it
// is, an operating-system error as "<message> (os error <n>)". Overload it
// for further error types.
inline const std::string& error_text(const Diagnostic& diagnostic) { return diagnostic.message; }
inline const std::string& error_text(const std::string& diagnostic) { return diagnostic; }
inline std::string error_text(std::error_code error) { return describe(error); }

// The value, or a failure "<text>: <error>".
template <class T, class E>
T expect(Expected<T, E> result, std::string_view text, SourceLocation where = SourceLocation::current()) {
    if (!result.has_value()) {
        fail(std::string(text) + ": " + error_text(result.error()), where);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(result).value();
    }
}
void expect(std::error_code error, std::string_view text, SourceLocation where = SourceLocation::current());

// The value, or a failure with the fixed text for an error taken as a value.
inline constexpr std::string_view error_value_text = "called `unwrap` on a result holding an error: ";
template <class T, class E>
T unwrap(Expected<T, E> result, SourceLocation where = SourceLocation::current()) {
    if (!result.has_value()) {
        fail(std::string(error_value_text) + error_text(result.error()), where);
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(result).value();
    }
}
void unwrap(std::error_code error, SourceLocation where = SourceLocation::current());

// The value, or a failure with the fixed text for an absent value.
inline constexpr std::string_view absent_value_text = "called `unwrap` on an absent value";
template <class T>
T unwrap(std::optional<T> value, SourceLocation where = SourceLocation::current()) {
    if (!value) {
        fail(std::string(absent_value_text), where);
    }
    return std::move(*value);
}

}  // namespace runner
