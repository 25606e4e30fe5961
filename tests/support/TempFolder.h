// A private folder under the system's temporary directory, removed with
// everything in it when the test ends, whether the test passed or not; and
// reading a whole file back.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace test {

// The whole file's bytes; empty when it cannot be read.
inline std::string Read(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}
inline void WriteBytes(const std::filesystem::path &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write((const char *)bytes.data(), (long)bytes.size());
}

class TempFolder {
 public:
  // Named `prefix` and six random characters.
  explicit TempFolder(const std::string &prefix) {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempFolder() { std::filesystem::remove_all(path_); }
  TempFolder(const TempFolder &) = delete;
  TempFolder &operator=(const TempFolder &) = delete;

  const std::filesystem::path &path() const { return path_; }
  // Writes `text` to the file `name` in the folder; its path.
  std::string Write(const std::string &name, const std::string &text, bool executable = false) {
    std::string file = (path_ / name).string();
    std::ofstream(file) << text;
    if (executable) chmod(file.c_str(), 0700);
    return file;
  }

 private:
  std::filesystem::path path_;
};

}  // namespace test
