// Atomic replacement through a temporary beside the target.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "store/storage/atomic.hpp"
#include "store/storage/io_error.hpp"
#include "store/storage/native.hpp"
#include "support/run.hpp"

namespace {

using loomstave_store::Attributes;
using loomstave_store::IoError;
using loomstave_store::IoResult;

// The atomic write of the file at `path`, through a directory backend rooted
// at its folder ("/" itself: the root entry of "/").
IoResult<void> write_atomically(const std::string& path, loomstave_doc::ByteView bytes,
                                const Attributes* like = nullptr) {
  // Splits at the last slash: "a/b/c" gives the folder "a/b" and the entry "c". A bare name such
  // as "plain.txt" has no slash, so the whole path becomes the entry under an empty root.
  const std::size_t slash = path.rfind('/');
  // The general split would turn "/" into an empty folder and an empty name, losing the slash that
  // the expected message "/ names no file to write" shows.
  if (path == "/") {
    loomstave_store::Native root("/");
    return loomstave_store::write_atomically(root, loomstave_store::Entry(""), bytes, like);
  }
  loomstave_store::Native native(slash == std::string::npos ? std::string() : path.substr(0, slash));
  return loomstave_store::write_atomically(
      native, loomstave_store::Entry(slash == std::string::npos ? path : path.substr(slash + 1)), bytes, like);
}

// GoogleTest builds a new fixture object for each test, so each starts in its own empty directory
// and can compare the whole listing from names() exactly.
class AtomicWrite : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X's in place, so it needs a writable string; dir takes the path
    // once the directory exists.
    std::string templ = (std::filesystem::temp_directory_path() / "loomstave-atomic-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    // Passing an error_code keeps a failed clean-up from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  [[nodiscard]] std::string at(const std::string& rel) const { return dir + "/" + rel; }

  static void put(const std::string& path, const std::string& content) {
    // Opening truncates an existing file, and the stream's destructor flushes and closes it, so
    // the content is in place when put returns.
    std::ofstream out(path, std::ios::binary);
    out << content;
  }
  // A file that cannot be opened also reads as "", so a check for empty content needs separate
  // proof that the file exists.
  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The pointer goes into the string's own buffer, so the string must outlive the view. A literal
  // passed here becomes a temporary that lives to the end of the full expression, which covers the
  // write call.
  static loomstave_doc::ByteView view(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
  // The directory's names, sorted.
  [[nodiscard]] std::vector<std::string> names() const {
    std::vector<std::string> out;
    // The iterator skips "." and ".." but returns other dot files, so a leftover
    // ".manifest.jsonl.tmp" would appear. Its order is unspecified, hence the sort.
    for (const auto& item : std::filesystem::directory_iterator(dir)) {
      out.push_back(item.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir;
};

TEST_F(AtomicWrite, CreatesOrReplacesAndLeavesNoTemporary) {
  auto made = write_atomically(at("manifest.jsonl"), view("line one\n"));
  ASSERT_TRUE(made.has_value()) << made.error().display();
  EXPECT_EQ(read(at("manifest.jsonl")), "line one\n");

  ASSERT_TRUE(write_atomically(at("manifest.jsonl"), view("")).has_value());
  EXPECT_EQ(read(at("manifest.jsonl")), "");
  // Proves the file is there and empty: file_size throws for a missing file, where read() would
  // return "" as well.
  EXPECT_EQ(std::filesystem::file_size(at("manifest.jsonl")), 0U);

  std::string big(3 << 20, 'z');
  ASSERT_TRUE(write_atomically(at("manifest.jsonl"), view(big)).has_value());
  EXPECT_EQ(read(at("manifest.jsonl")), big);
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.jsonl"});
}

TEST_F(AtomicWrite, NewFilesGetMode0666UnderTheUmask) {
  // The umask belongs to the whole process, so it is put back before the first assertion, which
  // could leave the test early.
  const mode_t old = ::umask(022);
  auto made = write_atomically(at("f"), view("x"));
  ::umask(old);
  ASSERT_TRUE(made.has_value());
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  // 0666 with the bits of 022 cleared is 0644; the 0777 mask drops the file type from st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0644U);
}

TEST_F(AtomicWrite, ThroughALinkReplacesTheDestinationAndKeepsTheLink) {
  ASSERT_EQ(::mkdir(at("real").c_str(), 0777), 0);
  put(at("real/data"), "old");
  // The relative destination resolves from the link's own directory, not from the process's
  // working directory.
  ASSERT_EQ(::symlink("real/data", at("manifest.jsonl").c_str()), 0);

  ASSERT_TRUE(write_atomically(at("manifest.jsonl"), view("new")).has_value());
  // is_symlink looks at the link itself; a rename onto the link's name would have left a regular
  // file here.
  EXPECT_TRUE(std::filesystem::is_symlink(at("manifest.jsonl")));
  EXPECT_EQ(read(at("real/data")), "new");
  // The temporary lived beside the destination and is gone.
  EXPECT_FALSE(std::filesystem::exists(at("real/.data.tmp")));
  EXPECT_FALSE(std::filesystem::exists(at(".manifest.jsonl.tmp")));
}

// A temporary left by a killed run (a file with no other name) is removed
// and made anew, and is gone afterwards.
TEST_F(AtomicWrite, StaleTemporaryIsReplaced) {
  // Far longer than "new", so reusing this file without truncating it would leave a tail of S's in
  // the result.
  put(at(".manifest.jsonl.tmp"), std::string(4096, 'S'));
  put(at("manifest.jsonl"), "old");
  ASSERT_TRUE(write_atomically(at("manifest.jsonl"), view("new")).has_value());
  EXPECT_EQ(read(at("manifest.jsonl")), "new");
  EXPECT_EQ(names(), std::vector<std::string>{"manifest.jsonl"});
}

// Anything else at the temporary's name is refused before anything is opened
// for writing or waited on, named, and left where it stands: nothing is ever
// written through it.
TEST_F(AtomicWrite, WhatStandsAtTheTemporaryIsNeverWrittenThrough) {
  const std::string temp = at(".manifest.jsonl.tmp");
  const std::string in_the_way =
      temp +
      " is in the way: loomstave writes a temporary under that name, and what stands there is not one it left "
      "behind; remove it and run again";
  const struct {
    const char* label;
    // An ASSERT inside a plant returns from that lambda alone; it marks the test failed but does
    // not stop the loop.
    std::function<void()> plant;
  } cases[] = {
      {"a link to an existing file", [&] { ASSERT_EQ(::symlink(at("victim").c_str(), temp.c_str()), 0); }},
      {"a link to nothing", [&] { ASSERT_EQ(::symlink(at("nowhere").c_str(), temp.c_str()), 0); }},
      {"a hard link to another file", [&] { ASSERT_EQ(::link(at("victim").c_str(), temp.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(temp.c_str(), 0666), 0); }},
      {"a directory", [&] { ASSERT_EQ(::mkdir(temp.c_str(), 0777), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Clears the previous case's plant. remove_all deletes a link rather than what it names, and
    // removing nothing on the first round is no error.
    std::filesystem::remove_all(temp);
    put(at("manifest.jsonl"), "old");
    put(at("victim"), "precious");
    c.plant();
    auto got = write_atomically(at("manifest.jsonl"), view("attacker-controlled write"));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(got.error().display(), in_the_way);
    EXPECT_EQ(read(at("manifest.jsonl")), "old");
    // In the hard link case the victim and the temporary are one inode, so bytes written to either
    // name would show here.
    EXPECT_EQ(read(at("victim")), "precious");
    // Opening the dangling link with O_CREAT and without O_EXCL would have created this file.
    EXPECT_FALSE(std::filesystem::exists(at("nowhere")));
    // symlink_status does not follow links; a plain exists(temp) would be false for the dangling
    // one even though it still stands.
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temp)));
  }
}

// The new file takes the bits it is given (and, when the process may give
// files away, the owner and group).
TEST_F(AtomicWrite, NewFileTakesTheBitsItIsGiven) {
  // Under 077 a creation mode of 0640 would come out as 0600, so finding 0640 shows the bits were
  // set apart from creation.
  const mode_t old = ::umask(077);
  const Attributes like{0640, 65534, 65534};
  auto made = write_atomically(at("f"), view("x"), &like);
  ::umask(old);
  ASSERT_TRUE(made.has_value()) << made.error().display();
  struct stat st {};
  ASSERT_EQ(::stat(at("f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640U);
  // An ordinary user may not give files away; for one, the write must still succeed, but ownership
  // goes unchecked.
  if (::geteuid() == 0) {
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
  }
}

TEST_F(AtomicWrite, PathsWithoutAFileNameAreRefused) {
  auto root = write_atomically("/", view("x"));
  ASSERT_FALSE(root.has_value());
  EXPECT_EQ(root.error().kind(), IoError::Kind::InvalidInput);
  EXPECT_EQ(root.error().display(), "/ names no file to write");
  // The temporary's name is "." + name + ".tmp", which for an empty name gives "..tmp".
  EXPECT_FALSE(std::filesystem::exists("/..tmp"));

  // Under a missing directory ".." cannot be resolved and is kept as given,
  // in display form.
  const std::string dotted = at("missing\xFF/..");
  auto parent = write_atomically(dotted, view("x"));
  ASSERT_FALSE(parent.has_value());
  EXPECT_EQ(parent.error().kind(), IoError::Kind::InvalidInput);
  // The byte FF is not valid UTF-8, so the message shows U+FFFD in its place, encoded as EF BF BD.
  EXPECT_EQ(parent.error().display(), dir + "/missing\xEF\xBF\xBD/.. names no file to write");
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicWrite, ExistingDotDotNamesNoFile) {
  ASSERT_EQ(::mkdir(at("sub").c_str(), 0777), 0);
  put(at("keep"), "k");
  // Here ".." does resolve, to the test directory itself, which must survive along with its
  // contents.
  auto got = write_atomically(at("sub/.."), view("x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoError::Kind::InvalidInput);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(read(at("keep")), "k");
}

TEST_F(AtomicWrite, FailedRenameLeavesTheTargetIntact) {
  // rename(2) cannot put a regular file over a directory and fails with EISDIR; the file inside
  // shows that the directory was not emptied or replaced.
  ASSERT_EQ(::mkdir(at("manifest.jsonl").c_str(), 0777), 0);
  put(at("manifest.jsonl/inside"), "still here");
  auto got = write_atomically(at("manifest.jsonl"), view("new"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoError::Kind::Os);
  EXPECT_EQ(got.error().os_error(), EISDIR);
  EXPECT_EQ(read(at("manifest.jsonl/inside")), "still here");
  // The failure path must also clear away its temporary.
  EXPECT_FALSE(std::filesystem::exists(at(".manifest.jsonl.tmp")));
}

TEST_F(AtomicWrite, MissingParentIsTheSystemsNotFound) {
  auto got = write_atomically(at("revs/000001.json.gz"), view("x"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(got.error().display(), "No such file or directory");
  // The missing "revs" folder is not created on the way to the error.
  EXPECT_TRUE(names().empty());
}

TEST_F(AtomicWrite, RelativeTargetWithoutParentUsesTheCurrentDirectory) {
  const std::filesystem::path before = std::filesystem::current_path();
  // The working directory is shared by the whole process, so it is restored before the assertions;
  // otherwise later tests could run from a directory that TearDown has removed.
  std::filesystem::current_path(dir);
  auto got = write_atomically("plain.txt", view("here"));
  std::filesystem::current_path(before);
  ASSERT_TRUE(got.has_value()) << got.error().display();
  EXPECT_EQ(read(at("plain.txt")), "here");
  EXPECT_EQ(names(), std::vector<std::string>{"plain.txt"});
}

}  // namespace
