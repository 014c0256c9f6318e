#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace Serial {

/// Opens an existing regular file (symbolic links followed) for binary reading. Throws
/// std::runtime_error "File not found: <path>" when there is no such regular file and
/// "Could not open file: <path>" when it cannot be opened; an error of the status query other
/// than absence propagates as std::filesystem::filesystem_error.
std::ifstream openForReading(const std::filesystem::path& path);

/// Creates or truncates `path` for binary writing. Throws std::runtime_error with `errorPrefix`
/// followed by the path when it cannot be opened.
std::ofstream openForWriting(const std::filesystem::path& path, const std::string& errorPrefix);

}  // namespace Serial
