#pragma once
// A fresh private folder under the system's temporary directory, removed with
// everything in it when the fixture goes, and the stand-in programs tests put
// in such folders.

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "platform/files.h"

namespace ckiv::testing {

class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string dir = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp " + dir);
    path_ = dir;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program that does nothing, standing in for one looked up on a PATH.
inline void put_stub_program(const std::string& path,
                             std::filesystem::perms perms = std::filesystem::perms::owner_all) {
  if (!platform::write_file_atomic(path, "#!/bin/sh\n")) throw std::runtime_error("cannot write " + path);
  std::filesystem::permissions(path, perms);
}

}  // namespace ckiv::testing
