/*
 * Passes each event on to two writers in turn, with the same arguments except for the time in
 * report_result. Every operation is overridden, because one left to the base class's empty body
 * would reach neither writer. The writers are held by reference and must outlive this object. If
 * the first one throws, the second doesn't get that event.
 */
#include "runner/report/tee_writer.hpp"

namespace runner {

void TeeWriter::report_listing_start() {
    first_.report_listing_start();
    second_.report_listing_start();
}

void TeeWriter::report_listed_test(const TestRecord& record, std::string_view kind) {
    first_.report_listed_test(record, kind);
    second_.report_listed_test(record, kind);
}

void TeeWriter::report_listing_end(const ListState& state) {
    first_.report_listing_end(state);
    second_.report_listing_end(state);
}

void TeeWriter::report_run_start(std::size_t test_count, std::optional<std::uint64_t> shuffle_seed) {
    first_.report_run_start(test_count, shuffle_seed);
    second_.report_run_start(test_count, shuffle_seed);
}

void TeeWriter::report_test_start(const TestRecord& record) {
    first_.report_test_start(record);
    second_.report_test_start(record);
}

void TeeWriter::report_long_running(const TestRecord& record) {
    first_.report_long_running(record);
    second_.report_long_running(record);
}

void TeeWriter::report_failure_details(const TestRecord& record, const FailureDetails& details) {
    first_.report_failure_details(record, details);
    second_.report_failure_details(record, details);
}

void TeeWriter::report_tries(const TestRecord& record, const TestTries& tries) {
    first_.report_tries(record, tries);
    second_.report_tries(record, tries);
}

void TeeWriter::report_result(const TestRecord& record, const RunResult& result,
                              std::optional<std::chrono::nanoseconds> exec_time, std::string_view output,
                              const RunState& state) {
    // The pretty writer, for one, adds a time only when it is given one, so nullopt here keeps the
    // suffix off its lines.
    first_.report_result(record, result, first_takes_times_ ? exec_time : std::nullopt, output, state);
    second_.report_result(record, result, exec_time, output, state);
}

bool TeeWriter::report_run_end(const RunState& state) {
    const bool success = first_.report_run_end(state);
    // Called for what it writes; its return value is dropped, since both writers are to report the
    // same RunState::success.
    second_.report_run_end(state);
    return success;
}

}  // namespace runner
