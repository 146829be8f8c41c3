#include "runner/report_output.hpp"

#include <cerrno>
#include <system_error>

namespace runner {

namespace {

// stdio sets errno on a failed write or flush on this platform, but the C
// standard does not promise it; a failure must never be reported as success.
[[noreturn]] void throw_stream_error() {
    const int error = errno != 0 ? errno : EIO;
    throw std::system_error(error, std::generic_category());
}

}  // namespace

void ReportOutput::write(std::string_view text) {
    if (text.empty()) return;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stream_) != text.size()) throw_stream_error();
}

void ReportOutput::flush() {
    errno = 0;
    if (std::fflush(stream_) != 0) throw_stream_error();
}

void ReportOutput::write_coloured(std::string_view text, ReportColour colour, bool use_colour) {
    if (use_colour && colours_) {
        // A colour the description cannot show has an empty sequence: the word
        // goes out uncoloured, but the reset is still written.
        write(colours_->set[static_cast<std::size_t>(colour) - 1]);
        write(text);
        write(colours_->reset);
    } else {
        write(text);
    }
    flush();
}

}  // namespace runner
