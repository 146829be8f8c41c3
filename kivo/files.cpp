#include "kivo/files.hpp"

namespace kivo {

std::error_code copy_to_new_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Not std::filesystem::copy_file: one C++ library (libc++) creates its
    // target through a link that leads nowhere. A new file is created only
    // where nothing has the name, a link included.
    const auto bytes = runner::platform::read_file(from);
    if (!bytes) {
        return bytes.error();
    }
    const auto written = runner::platform::write_new_file(to, *bytes, written_file_mode);
    return written ? std::error_code() : written.error();
}

}  // namespace kivo
