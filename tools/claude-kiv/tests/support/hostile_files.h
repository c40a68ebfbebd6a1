#pragma once
// State as a crash, a full disk, a hand edit or another program may leave it:
// the same path as each kind of file a reader must survive.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/files.h"

namespace ckiv::testing {

enum class Hostile { Symlink, DanglingLink, Fifo, Garbage, Gigabyte, ModeNone, Directory, Device };

struct HostileCase {
  Hostile kind;
  const char* name;
};

inline const std::vector<HostileCase>& hostile_cases() {
  static const std::vector<HostileCase> cases = {
      {Hostile::Symlink, "a link to a good file"},
      {Hostile::DanglingLink, "a dangling link"},
      {Hostile::Fifo, "a FIFO"},
      {Hostile::Garbage, "garbage"},
      {Hostile::Gigabyte, "1 GB"},
      {Hostile::ModeNone, "mode 000"},
      {Hostile::Directory, "a directory"},
      {Hostile::Device, "a link to /dev/zero"},
  };
  return cases;
}

// The 1 GB file is sparse: it costs the disk nothing, a whole read 1 GB.
inline constexpr std::uint64_t HOSTILE_GIGABYTE = std::uint64_t{1} << 30;
// What a 1 GB file begins with (a reader may quote it).
inline constexpr const char* HOSTILE_GIGABYTE_HEAD = "s-1";

// Puts a file of the kind at `path` (its folder made as needed); `good` is
// what the link to a good file and the mode-000 file hold.
inline void make_hostile(const std::string& path, Hostile kind, const std::string& good) {
  namespace fs = std::filesystem;
  if (!platform::make_dirs(platform::parent_dir(path))) throw std::runtime_error("cannot make the folder of " + path);
  auto write = [&](const std::string& at, const std::string& text) {
    if (!platform::write_file_atomic(at, text)) throw std::runtime_error("cannot write " + at);
  };
  switch (kind) {
    case Hostile::Symlink:
      write(path + ".target", good);
      fs::create_symlink(path + ".target", path);
      return;
    case Hostile::DanglingLink: fs::create_symlink(path + ".nowhere", path); return;
    case Hostile::Fifo:
      if (::mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path);
      return;
    case Hostile::Garbage: write(path, std::string("\xff\xfe\x01{\"v\":") + std::string(40, '\x1b')); return;
    case Hostile::Gigabyte: {
      write(path, HOSTILE_GIGABYTE_HEAD);
      if (::truncate(path.c_str(), static_cast<off_t>(HOSTILE_GIGABYTE)) != 0) throw std::runtime_error("truncate");
      return;
    }
    case Hostile::ModeNone:
      write(path, good);
      ::chmod(path.c_str(), 0);
      return;
    case Hostile::Directory: fs::create_directories(path); return;
    case Hostile::Device: fs::create_symlink("/dev/zero", path); return;
  }
}

// While it lives, this thread reads as a user whom a file's mode shuts out:
// root's override of file modes is off (for this thread only), so a mode-000
// file cannot be read here, as it cannot by another user. `binding()` is
// false where the override could not be put off.
class ModesBind {
 public:
  ModesBind() {
    if (::geteuid() != 0) {
      binding_ = true;
      return;
    }
    if (::syscall(SYS_capget, &header_, saved_) != 0) return;
    __user_cap_data_struct off[2] = {saved_[0], saved_[1]};
    off[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped_ = ::syscall(SYS_capset, &header_, off) == 0;
    binding_ = dropped_;
  }
  ~ModesBind() {
    if (dropped_) ::syscall(SYS_capset, &header_, saved_);
  }
  ModesBind(const ModesBind&) = delete;
  ModesBind& operator=(const ModesBind&) = delete;

  bool binding() const { return binding_; }

 private:
  __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved_[2] = {};
  bool dropped_ = false;
  bool binding_ = false;
};

}  // namespace ckiv::testing
