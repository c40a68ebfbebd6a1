/*
 * Exercises the platform file, path, home and environment helpers against real files in a fresh
 * temporary folder for each fixture test. The files include FIFOs, folders, links and the shared
 * hostile cases that readers must refuse or read only up to a bound. Tables of cases pin exact
 * texts, offsets and flags, so each row works as a traced example of a helper's contract.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/environment.h"
#include "support/hostile_files.h"
#include "support/temp_dir.h"

namespace ckiv::platform {
namespace {

class Files : public ::testing::Test {
 protected:
  // Keeps the permission bits, including setuid, setgid and sticky, and returns 0 when stat fails;
  // stat follows symbolic links.
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  }
  testing::TempDir temp{"ckiv-files"};
  // Members initialize in declaration order, so temp exists before root copies its path.
  std::string root = temp.path();
};

TEST_F(Files, AtomicWriteMakesPrivateFoldersReplacesWholeAndLeavesNoTemporary) {
  auto path = root + "/a/b/state.txt";
  // The missing folders a and a/b are created with mode 0700.
  ASSERT_TRUE(write_file_atomic(path, "a longer first text"));
  EXPECT_EQ(mode_of(root + "/a"), 0700u);
  EXPECT_EQ(mode_of(root + "/a/b"), 0700u);
  // The shorter second text must replace the first whole, with no tail of it left.
  ASSERT_TRUE(write_file_atomic(path, "short"));
  EXPECT_EQ(read_file(path), "short");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(write_file_atomic(path, ""));
  EXPECT_EQ(read_file(path), "");
  EXPECT_EQ(mode_of(path), 0644u);  // replacing keeps the file's mode
  // Only state.txt remains, so the atomic write leaves no temporary file beside it.
  EXPECT_EQ(list_files(root + "/a/b"), std::vector<std::string>{"state.txt"});
  // ...unless the file is to be private whatever it was left at.
  ::chmod(path.c_str(), 0);
  ASSERT_TRUE(write_file_atomic(path, "again", NewMode::private_file));
  EXPECT_EQ(mode_of(path), 0600u);
  EXPECT_EQ(read_file(path), "again");

  // A path whose folder cannot be made is a plain failure.
  ASSERT_TRUE(write_file_atomic(root + "/plain", "x"));
  // root/plain is a file, so the folder for inner.txt cannot be created.
  EXPECT_FALSE(write_file_atomic(root + "/plain/inner.txt", "x"));
}

TEST_F(Files, ReadTailSeeksAndRestartsAShortenedFile) {
  auto path = root + "/t.jsonl";
  ASSERT_TRUE(write_file_atomic(path, "abcdef"));
  struct Case {
    std::uint64_t offset;
    std::uint64_t max;
    std::string text;
    std::uint64_t used;
  };
  // The offset is where reading starts and used is the offset actually read from: 9 is past the
  // 6-byte file, so reading restarts at 0; 6 is the end and gives ""; max caps the length, so
  // offset 4 with max 3 gives only "ef".
  for (const auto& c : {Case{0, UINT64_MAX, "abcdef", 0}, Case{2, UINT64_MAX, "cdef", 2}, Case{6, UINT64_MAX, "", 6},
                        Case{9, UINT64_MAX, "abcdef", 0}, Case{1, 3, "bcd", 1}, Case{4, 3, "ef", 4},
                        Case{9, 2, "ab", 0}, Case{0, 0, "", 0}}) {
    auto tail = read_tail(path, c.offset, c.max);
    ASSERT_TRUE(tail) << c.offset;
    EXPECT_EQ(tail->text, c.text) << c.offset;
    EXPECT_EQ(tail->offset, c.used) << c.offset;
  }
  // A bound past the reads' own step is kept to the byte.
  const std::string large(200'000, 'x');
  ASSERT_TRUE(write_file_atomic(path, large));
  // From offset 10 of 200000 bytes, 199990 are available, so the bound alone must decide the size.
  EXPECT_EQ(read_tail(path, 10, 131'075)->text.size(), 131'075u);
  EXPECT_FALSE(read_tail(root + "/missing", 0));
  EXPECT_FALSE(read_tail(root, 0));  // a folder cannot be read as a file
}

TEST_F(Files, ABoundedReadTakesASmallFileWholeAndOfALargerOneOnlyItsHead) {
  struct Case {
    std::string stored;
    std::size_t max;
    std::string read;
    bool over;
  };
  // When the stored size exceeds max, over is set and text is only a head of up to the third
  // argument's bytes (2 here): "abcd" with max 3 gives "ab", "a" with max 0 gives "a". size
  // reports the stored length in every row.
  for (const auto& c : {Case{"abc", 3, "abc", false}, Case{"abcd", 3, "ab", true}, Case{"", 0, "", false},
                        Case{"abcdef", 100, "abcdef", false}, Case{"a", 0, "a", true}}) {
    const auto path = root + "/b";
    ASSERT_TRUE(write_file_atomic(path, c.stored));
    const auto got = read_bounded(path, c.max, 2);
    // The result is nested: the outer level is success or failure, the inner one is whether the
    // file exists, and both must hold here.
    ASSERT_TRUE(got && *got) << c.stored;
    const auto& read = *got;
    EXPECT_EQ(read->text, c.read) << c.stored;
    EXPECT_EQ(read->over, c.over) << c.stored;
    EXPECT_EQ(read->size, c.stored.size()) << c.stored;
  }
}

TEST_F(Files, ABoundedReadOfHostileFilesNeitherBlocksNorReadsPastItsBound) {
  for (const auto& [kind, name] : testing::hostile_cases()) {
    SCOPED_TRACE(name);
    const auto path = root + "/" + name + "/f";
    testing::make_hostile(path, kind, "good");
    const auto got = read_bounded(path, 4096, 8);
    // Failure and absence both become no read, so each case below checks a single optional.
    const auto read = got ? *got : std::nullopt;
    switch (kind) {
      case testing::Hostile::Symlink: EXPECT_EQ(read ? read->text : "", "good"); break;
      case testing::Hostile::Gigabyte:
        ASSERT_TRUE(read);
        EXPECT_TRUE(read->over);
        EXPECT_EQ(read->size, testing::HOSTILE_GIGABYTE);
        // The read stops at the 8-byte head: the known head text followed by five NUL bytes.
        EXPECT_EQ(read->text, std::string(testing::HOSTILE_GIGABYTE_HEAD) + std::string(5, '\0'));
        break;
      case testing::Hostile::Garbage: EXPECT_TRUE(read && !read->over); break;
      // Root ignores permission bits, so only root can read the mode-none file.
      case testing::Hostile::ModeNone: EXPECT_EQ(read.has_value(), ::geteuid() == 0); break;
      // Every other hostile case must fail or read as absent.
      default: EXPECT_FALSE(read);
    }
  }
}

TEST_F(Files, AppendAddsToTheEnd) {
  auto path = root + "/env";
  ASSERT_TRUE(append_file(path, "export A=1\n"));
  ASSERT_TRUE(append_file(path, "export B=2\n"));
  EXPECT_EQ(read_file(path), "export A=1\nexport B=2\n");
  // Appending does not create missing folders.
  EXPECT_FALSE(append_file(root + "/no/such/dir/env", "x"));
}

TEST(PathParts, SplitsFolderAndName) {
  EXPECT_EQ(parent_dir("/h/.claude/kivc-drain-s-1.txt"), "/h/.claude");
  EXPECT_EQ(parent_dir("/top"), "/");
  // A name with no slash has "." as its folder, while "/top" keeps "/" as its folder.
  EXPECT_EQ(parent_dir("bare"), ".");
  EXPECT_EQ(file_name("/h/.claude/kivc-drain-s-1.txt"), "kivc-drain-s-1.txt");
  EXPECT_EQ(file_name("bare"), "bare");
}

// A set HOME wins over USERPROFILE even when empty; a HOME that is not valid UTF-8 counts as
// unset; with neither set there is no home.
TEST(HomeFrom, HomeWhenSetEvenEmptyElseUserprofile) {
  const std::vector<std::pair<std::vector<std::string>, std::optional<std::string>>> cases = {
      {{"USERPROFILE=/u", "HOME=/h"}, "/h"},
      {{"HOME=", "USERPROFILE=/u"}, ""},
      {{"USERPROFILE=/u"}, "/u"},
      {{"HOME=/h\xff", "USERPROFILE=/u"}, "/u"},  // not valid UTF-8: as if unset
      {{"HOMEX=/x"}, std::nullopt},
  };
  // The first entry of each environment labels a failing row.
  for (const auto& [env, home] : cases) EXPECT_EQ(home_from(Environment(env)), home) << env.front();
}

// Unlike home_from, an empty HOME falls through here, and when neither variable gives a folder the
// passwd entry of the real uid is used.
TEST(HomeDir, TheHomeElseUserprofileElseThePasswdEntry) {
  EXPECT_EQ(home_dir(Environment({"USERPROFILE=/u", "HOME=/h"})), "/h");
  EXPECT_EQ(home_dir(Environment({"USERPROFILE=/u"})), "/u");
  passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  // An empty USERPROFILE also falls through to the passwd entry.
  EXPECT_EQ(home_dir(Environment({"HOMEX=/x", "USERPROFILE="})), entry->pw_dir);
  // An empty HOME names no folder; the state root still needs one.
  EXPECT_EQ(home_dir(Environment({"HOME=", "USERPROFILE=/u"})), "/u");
}

// For uid 1000, the comment line, the five- and eight-field lines and the "+1000" uid are passed
// over, so "dev" gives the home and the later "again" is never reached. Uid 1001 has an empty home
// field and gets none; the last line lacks a final line feed and an empty shell field but still
// counts.
TEST(PasswdHome, TheFirstWellFormedLineOfTheUidGivesItsHome) {
  const std::string passwd =
      "root:x:0:0:root:/root:/bin/bash\n"
      "# a comment:x:1000:1000::/comment:/bin/sh\n"
      "short:x:1000:1000:/short\n"
      "long:x:1000:1000:a:/long:/bin/sh:extra\n"
      "plus:x:+1000:1000::/plus:/bin/sh\n"
      "dev:x:1000:1000:Dev,,,:/home/dev:/bin/bash\n"
      "again:x:1000:1000::/home/again:/bin/sh\n"
      "nohome:x:1001:1001:::/bin/sh\n"
      "last:x:1002:1002::/home/last:";  // no final line feed
  const std::vector<std::pair<unsigned, std::optional<std::string>>> cases = {
      {0, "/root"}, {1000, "/home/dev"}, {1001, std::nullopt}, {1002, "/home/last"}, {4242, std::nullopt}};
  for (const auto& [uid, home] : cases) EXPECT_EQ(passwd_home_of(passwd, uid), home) << uid;
  EXPECT_EQ(passwd_home_of("", 0), std::nullopt);
}

TEST(ParkHome, HomeElseUserprofileAndEmptyIsNoHome) {
  EXPECT_EQ(park_home(Environment({"USERPROFILE=/u", "HOME=/h"})), "/h");
  EXPECT_EQ(park_home(Environment({"USERPROFILE=/u"})), "/u");
  // An empty HOME is no home, even with USERPROFILE set; no passwd fallback.
  EXPECT_EQ(park_home(Environment({"HOME=", "USERPROFILE=/u"})), std::nullopt);
  EXPECT_EQ(park_home(Environment({"USERPROFILE="})), std::nullopt);
  EXPECT_EQ(park_home(Environment({"HOMEX=/x"})), std::nullopt);
  // A HOME that is not valid UTF-8 is passed over for USERPROFILE.
  EXPECT_EQ(park_home(Environment({"HOME=/h\xff", "USERPROFILE=/u"})), "/u");
}

// Each of the three readers must refuse the FIFO, the folder and /dev/zero without hanging on a
// FIFO with no writer or an endless device.
TEST_F(Files, SpecialFilesAreRefusedWithoutBlocking) {
  const std::string fifo = root + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {fifo, root, std::string("/dev/zero")}) {
    EXPECT_EQ(read_regular_file(path), std::nullopt) << path;
    EXPECT_FALSE(read_tail(path, 0)) << path;
    EXPECT_FALSE(RegularFile::open(path)) << path;
  }
}

TEST_F(Files, ABoundedReadNeverReadsPastItsBoundAndSaysWhatIsThere) {
  ASSERT_TRUE(write_file_atomic(root + "/small", "12345"));
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((root + "/dir").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((root + "/nowhere").c_str(), (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/small").c_str(), (root + "/link").c_str()), 0);
  {
    // A sparse gigabyte: refused by its size, not read.
    Fd big(::open((root + "/big").c_str(), O_WRONLY | O_CREAT, 0600));
    // 1 << 30 bytes of holes: the size alone must mark the file over, without reading its data;
    // the Fd closes at the brace.
    ASSERT_EQ(::ftruncate(big.get(), off_t{1} << 30), 0);
  }
  // What a bounded read of 5 bytes makes of each: the text, "over", "absent" or why not.
  const auto seen = [&](const std::string& name) -> std::string {
    const auto got = read_bounded(root + "/" + name, 5);
    if (!got) return "why: " + got.error();
    if (!*got) return "absent";
    return (*got)->over ? "over" : (*got)->text;
  };
  // A followed link reads as its target, a missing file is absent and not an error, while a
  // dangling link is an error with its own reason.
  const std::pair<std::string, std::string> cases[] = {
      {"missing", "absent"},   {"small", "12345"},          {"link", "12345"},
      {"fifo", "why: a FIFO"}, {"dir", "why: a directory"}, {"dangling", "why: a dangling symbolic link"},
      {"big", "over"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(seen(name), expected) << name;
  // Root bypasses permission bits, so the unreadable case runs only for other users.
  if (::geteuid() != 0) {
    ::chmod((root + "/small").c_str(), 0);
    EXPECT_EQ(seen("small"), "why: unreadable: Permission denied");
  }
}

// get matches whole names: "KIV_ENDPOINT" is not found through "KIV_ENDPOINT_ID", an entry with no
// '=' is never found, and "EMPTY=" gives an empty value rather than none.
TEST(EnvironmentLookup, FixedEntriesMatchWholeNames) {
  Environment env({"KIV=1", "KIV_ENDPOINT_ID=ep", "EMPTY=", "NOEQUALS"});
  EXPECT_EQ(env.get("KIV_ENDPOINT_ID"), "ep");
  EXPECT_EQ(env.get("KIV"), "1");
  EXPECT_EQ(env.get("EMPTY"), "");
  EXPECT_EQ(env.get("KIV_ENDPOINT"), std::nullopt);
  EXPECT_EQ(env.get("NOEQUALS"), std::nullopt);
}

}  // namespace
}  // namespace ckiv::platform
