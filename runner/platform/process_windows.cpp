// The child of a run_to_completion on Windows: the child in a job object of
// its own, its standard streams on overlapped named pipes, and one wait (on
// the caller's thread) for all of it at once.

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "runner/platform/command_line.hpp"
#include "runner/platform/orphans.hpp"
#include "runner/platform/process_system.hpp"
#include "runner/platform/run_stop_windows.hpp"
#include "runner/platform/unique_handle.hpp"
#include "runner/platform/utf16.hpp"

namespace runner::platform {

using detail::CapturedStream;
using detail::Clock;

namespace {

std::error_code windows_error(DWORD code) { return {static_cast<int>(code), std::system_category()}; }
std::error_code last_error() { return windows_error(::GetLastError()); }

// Why CreateProcessW failed, as the callers know it from POSIX where they
// can: a program or working directory that is not there reads as ENOENT,
// with the message POSIX gives it.
std::error_code start_error(DWORD code) {
    switch (code) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_DIRECTORY:  // the working directory is missing
            return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED: return std::make_error_code(std::errc::permission_denied);
        default: return windows_error(code);
    }
}

// What terminating a run's job sets as the exit code of what was still
// running. A run reports no exit code for a child it ended.
constexpr UINT ended_exit_code = 1;

// A pipe's buffer and one read: 64 KiB, as on POSIX.
constexpr DWORD pipe_buffer_size = 64 * 1024;
using ReadBuffer = std::array<std::uint8_t, pipe_buffer_size>;
// The most one overlapped write hands the pipe at a time.
constexpr std::size_t write_chunk = std::size_t{1} << 20;

// ---------------------------------------------------------------------------
// The command line and the environment block

// Windows compares variable names ordinally with case ignored.
int compare_names(std::wstring_view a, std::wstring_view b) noexcept {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) -
           CSTR_EQUAL;
}

bool same_name(std::wstring_view a, std::wstring_view b) noexcept { return compare_names(a, b) == 0; }

// The name of an entry "NAME=value". The hidden entries that hold each
// drive's current directory ("=C:=C:\work") start with '=', which belongs
// to their name.
std::wstring_view entry_name(std::wstring_view entry) noexcept { return entry.substr(0, entry.find(L'=', 1)); }

// Owns the block GetEnvironmentStringsW hands out.
class EnvironmentStrings {
public:
    EnvironmentStrings() noexcept : block_(::GetEnvironmentStringsW()) {}
    ~EnvironmentStrings() {
        if (block_ != nullptr) {
            ::FreeEnvironmentStringsW(block_);
        }
    }
    EnvironmentStrings(const EnvironmentStrings&) = delete;
    EnvironmentStrings& operator=(const EnvironmentStrings&) = delete;

    // Each "NAME=value" entry in turn.
    template <class Visit>
    void each(Visit visit) const {
        for (const wchar_t* entry = block_; entry != nullptr && *entry != L'\0';) {
            const std::wstring_view text(entry);
            visit(text);
            entry += text.size() + 1;
        }
    }

private:
    wchar_t* block_;
};

// The block for CREATE_UNICODE_ENVIRONMENT: this process's environment with
// `command.env` set over it (the last setting of a name wins) and
// `command.env_remove` taken out, names compared as Windows compares them;
// sorted by name as Windows keeps it, the hidden entries kept.
std::wstring environment_block(const ChildCommand& command) {
    std::vector<std::pair<std::wstring, std::wstring>> settings;
    settings.reserve(command.env.size());
    for (const auto& [name, value] : command.env) {
        std::wstring wide_name = to_wide(name);
        const auto same = std::find_if(settings.begin(), settings.end(),
                                       [&](const auto& setting) { return same_name(setting.first, wide_name); });
        if (same != settings.end()) {
            *same = {std::move(wide_name), to_wide(value)};
        } else {
            settings.emplace_back(std::move(wide_name), to_wide(value));
        }
    }
    std::vector<std::wstring> removed;
    removed.reserve(command.env_remove.size());
    for (const auto& name : command.env_remove) {
        removed.push_back(to_wide(name));
    }
    const auto is_removed = [&](std::wstring_view name) {
        return std::any_of(removed.begin(), removed.end(), [&](const auto& r) { return same_name(r, name); });
    };
    const auto is_set = [&](std::wstring_view name) {
        return std::any_of(settings.begin(), settings.end(), [&](const auto& s) { return same_name(s.first, name); });
    };

    std::vector<std::wstring> entries;
    const EnvironmentStrings inherited;
    inherited.each([&](std::wstring_view entry) {
        const std::wstring_view name = entry_name(entry);
        if (!is_set(name) && !is_removed(name)) {
            entries.emplace_back(entry);
        }
    });
    for (const auto& [name, value] : settings) {
        if (!is_removed(name)) {
            entries.push_back(name + L'=' + value);
        }
    }
    std::stable_sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return compare_names(entry_name(a), entry_name(b)) < 0;
    });

    // Each entry ends with a nul, and the block with one more; an empty
    // block is two nuls.
    std::wstring block;
    for (const auto& entry : entries) {
        block += entry;
        block += L'\0';
    }
    if (entries.empty()) {
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// ---------------------------------------------------------------------------
// Pipes

UniqueHandle manual_reset_event() { return UniqueHandle(::CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

// A pipe between this process and the child: this process's end overlapped,
// the child's end plain and inheritable (but inherited only through the
// explicit list of the child's three standard handles).
struct ChildPipe {
    UniqueHandle ours;
    UniqueHandle theirs;
};

// Named pipes, because anonymous ones cannot be overlapped. The name is
// unique to this process and run; the first-instance flag makes the creation
// fail rather than join a pipe of the same name made by anyone else.
Expected<ChildPipe, std::error_code> make_child_pipe(bool child_writes) {
    // The one counter of every run in this process: names must never repeat.
    static std::atomic<std::uint64_t> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\live-tests-" + std::to_wstring(::GetCurrentProcessId()) + L'-' +
                              std::to_wstring(serial.fetch_add(1));
    const DWORD direction = child_writes ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND;
    ChildPipe pipe;
    pipe.ours.reset(::CreateNamedPipeW(name.c_str(), direction | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                       pipe_buffer_size, pipe_buffer_size, 0, nullptr));
    if (!pipe.ours) {
        return runner::unexpected(last_error());
    }
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.bInheritHandle = TRUE;
    // The access an anonymous pipe's end has, so that the child can query
    // or set its handle's state as it could there.
    const DWORD access = child_writes ? GENERIC_WRITE | FILE_READ_ATTRIBUTES : GENERIC_READ | FILE_WRITE_ATTRIBUTES;
    pipe.theirs.reset(::CreateFileW(name.c_str(), access, 0, &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!pipe.theirs) {
        return runner::unexpected(last_error());
    }
    return pipe;
}

// One overlapped operation on this process's end of a pipe, with the event
// its completion sets. Whatever is still in flight is cancelled, and waited
// for, before the buffer and the OVERLAPPED go: the system writes to both
// until the operation has completed.
class PipeOperation {
public:
    explicit PipeOperation(UniqueHandle pipe) noexcept : pipe_(std::move(pipe)) {}
    ~PipeOperation() { close(); }
    PipeOperation(const PipeOperation&) = delete;
    PipeOperation& operator=(const PipeOperation&) = delete;

    Expected<void, std::error_code> make_event() {
        event_ = manual_reset_event();
        if (!event_) return runner::unexpected(last_error());
        return {};
    }
    bool open() const noexcept { return static_cast<bool>(pipe_); }
    bool pending() const noexcept { return pending_; }
    // Whether the operation in flight has completed; no system call.
    bool completed() const noexcept { return pending_ && HasOverlappedIoCompleted(&overlapped_); }
    HANDLE event() const noexcept { return event_.get(); }

    // Cancels what is in flight, waits until it is over, and closes the pipe.
    void close() noexcept {
        if (pending_) {
            ::CancelIoEx(pipe_.get(), &overlapped_);
            DWORD ignored = 0;
            ::GetOverlappedResult(pipe_.get(), &overlapped_, &ignored, TRUE);
            pending_ = false;
        }
        pipe_.reset();
    }

protected:
    // Starts an operation: `start` calls ReadFile or WriteFile with the
    // OVERLAPPED. False, with the pipe closed, when the pipe has ended or
    // failed (`broken` tells which).
    template <class Start>
    bool begin(Start start, bool& broken) noexcept {
        overlapped_ = OVERLAPPED{};
        overlapped_.hEvent = event_.get();
        if (!start(&overlapped_) && ::GetLastError() != ERROR_IO_PENDING) {
            broken = is_end(::GetLastError());
            close();
            return false;
        }
        // Completed at once or not, the event is set when it is done.
        pending_ = true;
        return true;
    }

    // The result of the completed operation: the bytes moved, or nullopt
    // with the pipe closed (`broken` as above).
    std::optional<DWORD> finish(bool& broken) noexcept {
        pending_ = false;
        DWORD moved = 0;
        if (!::GetOverlappedResult(pipe_.get(), &overlapped_, &moved, FALSE)) {
            broken = is_end(::GetLastError());
            close();
            return std::nullopt;
        }
        return moved;
    }

    HANDLE pipe() const noexcept { return pipe_.get(); }

private:
    // The other end has been closed: the end of the child's output, or a
    // child that no longer reads its input.
    static bool is_end(DWORD error) noexcept {
        return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
    }

    UniqueHandle pipe_;
    UniqueHandle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

// One output stream being drained: a read always in flight until it ends.
class StreamReader : public PipeOperation {
public:
    explicit StreamReader(UniqueHandle pipe)
        : PipeOperation(std::move(pipe)), buffer_(std::make_unique<ReadBuffer>()) {}

    Expected<void, std::error_code> start() {
        if (auto made = make_event(); !made) {
            return made;
        }
        read_next();
        return {};
    }

    // Takes the completed read's bytes onto the end of what was read before
    // and starts the next read. A stream whose reading failed counts as
    // empty.
    void on_completed() noexcept {
        bool broken = false;
        const auto n = finish(broken);
        if (!n) {
            if (!broken) {
                captured_.fail();
            }
            return;
        }
        if (!captured_.append(buffer_->data(), *n)) {
            close();
            return;
        }
        read_next();
    }

    std::vector<std::uint8_t> take() noexcept { return captured_.take(); }

private:
    void read_next() noexcept {
        bool broken = false;
        if (!begin(
                [&](OVERLAPPED* overlapped) {
                    return ::ReadFile(pipe(), buffer_->data(), pipe_buffer_size, nullptr, overlapped);
                },
                broken)) {
            if (!broken) {
                captured_.fail();
            }
        }
    }

    std::unique_ptr<ReadBuffer> buffer_;
    CapturedStream captured_;
};

// The child's standard input: `input` written a chunk at a time, then the
// pipe closed; closed at once when the child stops reading.
class InputWriter : public PipeOperation {
public:
    InputWriter(UniqueHandle pipe, std::string_view input) noexcept : PipeOperation(std::move(pipe)), rest_(input) {}

    Expected<void, std::error_code> start() {
        if (rest_.empty()) {
            close();
            return {};
        }
        if (auto made = make_event(); !made) {
            return made;
        }
        write_next();
        return {};
    }

    void on_completed() noexcept {
        bool broken = false;
        const auto n = finish(broken);
        if (!n) {
            return;
        }
        rest_.remove_prefix(std::min<std::size_t>(*n, rest_.size()));
        write_next();
    }

private:
    void write_next() noexcept {
        if (rest_.empty()) {
            close();
            return;
        }
        const auto size = static_cast<DWORD>(std::min(rest_.size(), write_chunk));
        bool broken = false;
        begin([&](OVERLAPPED* overlapped) { return ::WriteFile(pipe(), rest_.data(), size, nullptr, overlapped); },
              broken);
    }

    std::string_view rest_;
};

// ---------------------------------------------------------------------------
// The child

// Owns the list of attributes of CreateProcessW's extended start-up
// information.
class AttributeList {
public:
    AttributeList() = default;
    ~AttributeList() {
        if (initialised_) {
            ::DeleteProcThreadAttributeList(get());
        }
    }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    Expected<void, std::error_code> init(DWORD count) {
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, count, 0, &size);
        storage_.resize(size);
        if (!::InitializeProcThreadAttributeList(get(), count, 0, &size)) {
            return runner::unexpected(last_error());
        }
        initialised_ = true;
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST get() noexcept {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

private:
    std::vector<std::byte> storage_;
    bool initialised_ = false;
};

// A started child and the job it runs in. Unless it has been finished, the
// destructor terminates the job and waits for the child, so that no error
// path leaves a process behind; closing the job ends whatever else is left
// in it. The child stays registered with the stop switch while its process
// handle is open, which keeps its process id from being reused.
class ChildJob {
public:
    ChildJob(UniqueHandle job, UniqueHandle process, int pid, const RunStop& stop) noexcept
        : job_(std::move(job)), process_(std::move(process)), pid_(pid), stop_(&stop) {}
    ~ChildJob() {
        if (process_) {
            terminate();
            ::WaitForSingleObject(process_.get(), INFINITE);
            forget();
        }
    }
    ChildJob(const ChildJob&) = delete;
    ChildJob& operator=(const ChildJob&) = delete;

    HANDLE process() const noexcept { return process_.get(); }
    // Ends the child and everything it started.
    void terminate() const noexcept { ::TerminateJobObject(job_.get(), ended_exit_code); }

    // Once it has exited: its exit code, read as signed.
    Expected<std::int32_t, std::error_code> finish() noexcept {
        DWORD code = 0;
        const bool read = ::GetExitCodeProcess(process_.get(), &code) != 0;
        const std::error_code error = read ? std::error_code{} : last_error();
        forget();
        if (!read) {
            return runner::unexpected(error);
        }
        return static_cast<std::int32_t>(code);
    }

private:
    void forget() noexcept {
        stop_->forget_child(pid_);
        process_.reset();
    }

    UniqueHandle job_;
    UniqueHandle process_;
    int pid_;
    const RunStop* stop_;
};

// A child that has started, with this process's ends of its standard
// streams; the child's own ends are closed here already.
struct StartedChild {
    UniqueHandle input;
    UniqueHandle output;
    UniqueHandle error;
    // Last, so that it is ended before its pipes are closed.
    std::unique_ptr<ChildJob> child;
};

// A job that ends everything in it once its last handle is closed, and lets
// no crash in it wait for a debugger or a dialog.
Expected<UniqueHandle, std::error_code> make_job() {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) {
        return runner::unexpected(last_error());
    }
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags =
        JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_DIE_ON_UNHANDLED_EXCEPTION;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
        return runner::unexpected(last_error());
    }
    return job;
}

Expected<StartedChild, std::error_code> spawn_child(const ChildCommand& command, const RunStop& stop) {
    auto input = make_child_pipe(false);
    if (!input) {
        return runner::unexpected(input.error());
    }
    auto output = make_child_pipe(true);
    if (!output) {
        return runner::unexpected(output.error());
    }
    auto error = make_child_pipe(true);
    if (!error) {
        return runner::unexpected(error.error());
    }
    auto job = make_job();
    if (!job) {
        return runner::unexpected(job.error());
    }

    // The three standard handles and no other are inherited, whatever other
    // threads have made inheritable at this moment for children of their own.
    std::array<HANDLE, 3> inherited{input->theirs.get(), output->theirs.get(), error->theirs.get()};
    AttributeList attributes;
    if (auto initialised = attributes.init(1); !initialised) {
        return runner::unexpected(initialised.error());
    }
    if (!::UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                     sizeof inherited, nullptr, nullptr)) {
        return runner::unexpected(last_error());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = inherited[0];
    startup.StartupInfo.hStdOutput = inherited[1];
    startup.StartupInfo.hStdError = inherited[2];
    startup.lpAttributeList = attributes.get();

    // CreateProcessW may write to the command line, so it gets a copy.
    std::wstring command_line = to_wide(windows_command_line(command.program, command.args));
    std::wstring environment = environment_block(command);
    const wchar_t* working_dir = command.working_dir ? command.working_dir->c_str() : nullptr;
    // Suspended until it is in its job, so that nothing it starts escapes it.
    const DWORD flags =
        CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP | EXTENDED_STARTUPINFO_PRESENT;

    PROCESS_INFORMATION info{};
    DWORD create_error = 0;
    const bool started = stop.start_child([&] {
        if (!::CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, TRUE, flags, environment.data(),
                              working_dir, &startup.StartupInfo, &info)) {
            create_error = ::GetLastError();
            return -1;
        }
        return static_cast<int>(info.dwProcessId);
    });
    if (!started) {
        return runner::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    if (create_error != 0) {
        return runner::unexpected(start_error(create_error));
    }
    const UniqueHandle thread(info.hThread);
    UniqueHandle process(info.hProcess);
    const bool assigned = ::AssignProcessToJobObject(job->get(), process.get()) != 0;
    const std::error_code assign_error = assigned ? std::error_code{} : last_error();
    if (!assigned) {
        // Not in the job: the job cannot end it, so it is ended here.
        ::TerminateProcess(process.get(), ended_exit_code);
    }
    auto child =
        std::make_unique<ChildJob>(std::move(*job), std::move(process), static_cast<int>(info.dwProcessId), stop);
    if (!assigned) {
        return runner::unexpected(assign_error);
    }
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
        return runner::unexpected(last_error());
    }
    // Only the child may hold these ends: one left open here would keep this
    // run from ever seeing the end of the stream.
    input->theirs.reset();
    output->theirs.reset();
    error->theirs.reset();
    return StartedChild{std::move(input->ours), std::move(output->ours), std::move(error->ours), std::move(child)};
}

// Milliseconds until `deadline` for a wait, rounded up so that the wake-up is
// never early; INFINITE without a deadline.
DWORD wait_timeout(std::optional<Clock::time_point> deadline) {
    if (!deadline) {
        return INFINITE;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) {
        return 0;
    }
    constexpr auto longest = static_cast<long long>(INFINITE - 1);
    return static_cast<DWORD>(std::min<long long>(left, longest));
}

}  // namespace

// A tool's job object holds everything the tool starts, whatever it
// detaches from: nothing is left for this process to adopt.
bool can_adopt_orphans() noexcept { return false; }
bool adopt_orphans() noexcept { return false; }
void end_adopted_orphans() noexcept {}

namespace detail {

struct SystemChild::State {
    State(StartedChild started, std::string_view input_bytes, const RunStop& run_stop)
        : output(std::move(started.output)),
          error(std::move(started.error)),
          input(std::move(started.input), input_bytes),
          child(std::move(started.child)),
          stop(&run_stop) {}

    StreamReader output;
    StreamReader error;
    InputWriter input;
    // After the pipes, so that it is ended before they are closed.
    std::unique_ptr<ChildJob> child;
    const RunStop* stop;
    bool exit_seen = false;
    // The job was terminated before the child's exit was seen: the exit
    // code is the termination's, not the child's.
    bool ended_running = false;

    StreamReader& reader(ChildStream stream) noexcept { return stream == ChildStream::output ? output : error; }
};

SystemChild::SystemChild(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
SystemChild::SystemChild(SystemChild&&) noexcept = default;
SystemChild::~SystemChild() = default;

Expected<SystemChild, std::error_code> SystemChild::start(const ChildCommand& command, const RunStop& stop) {
    if (command.program.empty()) {
        return runner::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    }
    auto started = spawn_child(command, stop);
    if (!started) {
        return runner::unexpected(started.error());
    }
    auto state = std::make_unique<State>(std::move(*started), command.input, stop);
    for (const auto& started_stream : {state->output.start(), state->error.start(), state->input.start()}) {
        if (!started_stream) {
            return runner::unexpected(started_stream.error());
        }
    }
    return SystemChild(std::move(state));
}

bool SystemChild::reading(ChildStream stream) const noexcept { return state_->reader(stream).open(); }

Expected<ChildEvents, std::error_code> SystemChild::wait(ChildWatch watch, std::optional<Clock::time_point> deadline) {
    State& state = *state_;
    std::array<HANDLE, 6> handles{};
    DWORD count = 0;
    constexpr DWORD none = MAXIMUM_WAIT_OBJECTS;
    const auto add = [&](HANDLE handle) {
        if (handle == nullptr) {
            return none;
        }
        handles[count] = handle;
        return count++;
    };
    // The one-time events first: a wait reports the first of the handles
    // that are set, and the pipes' completions are all looked at below.
    const RunStop::Wakes* wakes = state.stop->wakes();
    const DWORD stop_at = watch.stop && wakes != nullptr ? add(wakes->requested.get()) : none;
    const DWORD hurry_at = watch.hurry && wakes != nullptr ? add(wakes->hurried.get()) : none;
    const DWORD exit_at = watch.exit ? add(state.child->process()) : none;
    if (state.output.pending()) add(state.output.event());
    if (state.error.pending()) add(state.error.event());
    if (state.input.pending()) add(state.input.event());
    const DWORD woken = ::WaitForMultipleObjects(count, handles.data(), FALSE, wait_timeout(deadline));
    if (woken == WAIT_FAILED) {
        return runner::unexpected(last_error());
    }

    ChildEvents events;
    events.output = state.output.completed();
    events.error = state.error.completed();
    events.input = state.input.completed();
    events.exit = woken == WAIT_OBJECT_0 + exit_at;
    events.stop = woken == WAIT_OBJECT_0 + stop_at;
    events.hurry = woken == WAIT_OBJECT_0 + hurry_at;
    state.exit_seen = state.exit_seen || events.exit;
    return events;
}

void SystemChild::read(ChildStream stream) noexcept { state_->reader(stream).on_completed(); }

void SystemChild::write() noexcept { state_->input.on_completed(); }

GroupEnd SystemChild::end_group(GroupEnd) noexcept {
    // A job has no polite request to end: what is in it is terminated.
    state_->child->terminate();
    state_->ended_running = state_->ended_running || !state_->exit_seen;
    return GroupEnd::kill;
}

Expected<ChildOutput, std::error_code> SystemChild::finish() noexcept {
    State& state = *state_;
    state.output.close();
    state.error.close();
    state.input.close();
    const auto code = state.child->finish();
    if (!code) {
        return runner::unexpected(code.error());
    }
    ChildOutput result;
    if (!state.ended_running) {
        result.exit_code = *code;
    }
    result.out = state.output.take();
    result.err = state.error.take();
    return result;
}

}  // namespace detail

}  // namespace runner::platform
