#include "serial/file_io.h"

#include <stdexcept>

namespace Serial {

std::ifstream openForReading(const std::filesystem::path& path) {
    // Checked first so that a directory gets the same answer as a missing file: an ifstream
    // would open a directory on Linux and only fail at the first read.
    if (!std::filesystem::is_regular_file(std::filesystem::status(path))) {
        throw std::runtime_error("File not found: " + path.string());
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file.is_open()) {
        throw std::runtime_error("Could not open file: " + path.string());
    }
    return file;
}

std::ofstream openForWriting(const std::filesystem::path& path, const std::string& errorPrefix) {
    std::ofstream file(path, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file.is_open()) {
        throw std::runtime_error(errorPrefix + path.string());
    }
    return file;
}

}  // namespace Serial
