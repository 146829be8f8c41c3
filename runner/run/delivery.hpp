#pragma once

// Delivering a test's result: to the log file, the report writer and the
// run's state, in that order.

#include "runner/report/writer.hpp"
#include "runner/run/log_file.hpp"
#include "runner/run/test_call.hpp"

namespace runner {

// The result of a test that is not to run.
CompletedTest skipped_result(const TestJob& job);

// Delivers `test`, whose output moves into `state`.
void deliver(CompletedTest& test, RunState& state, ReportWriter& writer, LogFile* log_file);

}  // namespace runner
