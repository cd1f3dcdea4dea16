/*
 * Checks that platform::openBelow opens a path below a given folder only through real folders to a
 * regular file, returning a descriptor, and otherwise returns a negated errno. Each row builds its
 * own layout in a fresh temporary folder, beside an outside folder whose files read "not yours". A
 * success must read back exactly "mine".
 */
#include "platform/OpenBelow.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::writeFile;

// What stands below the offered folder, and what opening "sub/f.txt" below it gives: the file's
// own bytes, or why not. The offered folder is "offered", or the link "named" to it where the
// row says so; "elsewhere" lies outside it, with an f.txt of its own.
TEST(OpenBelow, OpensTheListedFileAndNeverALinkBelowTheNamedFolder) {
  struct Case {
    std::string what;
    std::function<void(const fs::path& offered, const fs::path& outside)> place;
    std::string root = "offered";
    std::string below = "sub/f.txt";
    int error = 0;  // 0: opens, and reads "mine"
  };
  const auto plainFile = [](const fs::path& offered, const fs::path&) {
    fs::create_directory(offered / "sub");
    writeFile((offered / "sub/f.txt").string(), "mine");
  };
  const std::vector<Case> cases = {
      {"the file", plainFile},
      {"the offered folder named through a link", plainFile, "named"},
      {"doubled separators", plainFile, "offered", "/sub//f.txt"},
      {"the file is a link", [](const fs::path& offered, const fs::path& outside) {
         fs::create_directory(offered / "sub");
         // The last part is a link to a readable file outside, yet the open must refuse it with
         // ELOOP.
         fs::create_symlink(outside, offered / "sub/f.txt");
       }, "offered", "sub/f.txt", ELOOP},
      {"the folder between is a link", [](const fs::path& offered, const fs::path& outside) {
         // A link in the middle is refused too, though its target folder holds an f.txt that could
         // be read.
         fs::create_directory_symlink(outside.parent_path() / "elsewhere", offered / "sub");
       }, "offered", "sub/f.txt", ELOOP},
      {"a file where the folder was", [](const fs::path& offered, const fs::path&) {
         writeFile((offered / "sub").string(), "x");
       }, "offered", "sub/f.txt", ENOTDIR},
      {"a folder where the file was", [](const fs::path& offered, const fs::path&) {
         fs::create_directories(offered / "sub/f.txt");
       }, "offered", "sub/f.txt", EISDIR},
      {"a pipe where the file was, with nobody writing", [](const fs::path& offered, const fs::path&) {
         fs::create_directory(offered / "sub");
         // With no writer, a blocking open for reading would stall the test, so this row expects
         // an EINVAL result instead.
         ASSERT_EQ(mkfifo((offered / "sub/f.txt").c_str(), 0644), 0);
       }, "offered", "sub/f.txt", EINVAL},
      {"gone", [](const fs::path&, const fs::path&) {}, "offered", "sub/f.txt", ENOENT},
      {"a way up", plainFile, "offered", "sub/../sub/f.txt", EINVAL},
      {"nothing below", plainFile, "offered", "", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    // "elsewhere" holds both the link target and its own f.txt, so any followed link would read
    // "not yours" rather than fail.
    const fs::path base = dir.path(), offered = base / "offered", outside = base / "elsewhere/outside.txt";
    fs::create_directories(offered);
    fs::create_directories(outside.parent_path());
    writeFile(outside.string(), "not yours");
    writeFile((outside.parent_path() / "f.txt").string(), "not yours");
    // Made for every row but used only where root is "named", showing a link at the root itself is
    // followed.
    fs::create_directory_symlink(offered, base / "named");
    c.place(offered, outside);

    const int fd = platform::openBelow((base / c.root).string(), c.below);
    if (c.error != 0) {
      // Failures come back negated, so an expected ENOENT means fd equals -ENOENT.
      EXPECT_EQ(fd, -c.error);
      if (fd >= 0) close(fd);
      continue;
    }
    ASSERT_GE(fd, 0) << fd;
    // Zero-filled so the 4-byte read stays terminated for EXPECT_STREQ.
    char bytes[16] = {};
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 4);
    EXPECT_STREQ(bytes, "mine");
    close(fd);
  }
}
