#pragma once

// The factory of the report writers: the writer of each format.

#include <memory>

#include "runner/core/option_types.hpp"
#include "runner/report/writer.hpp"

namespace runner {

class ReportOutput;

// The writer for a run in `format`.
std::unique_ptr<ReportWriter> make_run_writer(ReportFormat format, ReportOutput& out, const WriterConfig& config);
// The writer for a listing in `format` (never colours).
std::unique_ptr<ReportWriter> make_list_writer(ReportFormat format, ReportOutput& out);

}  // namespace runner
