#include "kivo/files.hpp"

namespace kivo {

runner::Expected<void, std::error_code> copy_to_new_file(const std::filesystem::path& from,
                                                         const std::filesystem::path& to) {
    // Not std::filesystem::copy_file: one C++ library (libc++) creates its
    // target through a link that leads nowhere. A new file is created only
    // where nothing has the name, a link included.
    const auto bytes = runner::platform::read_file(from);
    if (!bytes) {
        return runner::unexpected(bytes.error());
    }
    return runner::platform::write_new_file(to, *bytes, written_file_mode);
}

}  // namespace kivo
