// Runs a program the way a shell would, capturing what it prints.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loomstave_test {

struct Outcome {
  std::string out;         // everything written to standard output
  std::string err;         // everything written to standard error
  int status = -1;         // exit status, or 128 + signal number
  bool timed_out = false;  // killed (SIGKILL) when RunOptions::timeout passed
  long max_rss_kib = 0;    // the program's peak resident memory, in KiB
};

// Where an output stream of the program goes instead of being captured.
struct Redirect {
  enum class To { capture, file, closed_pipe };
  To to = To::capture;
  std::string path;  // for To::file: opened for writing (e.g. "/dev/full")

  static Redirect file(std::string path) { return {To::file, std::move(path)}; }
  // A pipe whose reading end is closed before the program starts, as after
  // `| head -1` has exited; the program's Outcome text for it stays empty.
  static Redirect closed_pipe() { return {To::closed_pipe, {}}; }
};

struct RunOptions {
  // Variables to set (name, value) or, with a nullopt value, to remove.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
  std::string cwd;    // working directory; empty: the current one
  std::string input;  // standard input; empty: /dev/null
  Redirect out;       // standard output; captured by default
  Redirect err;       // standard error; captured by default
  // A guard for a program that might hang: past it the program is killed,
  // so that the test fails instead of waiting. Zero waits for as long as it
  // runs. Never a measure of speed.
  std::chrono::seconds timeout{0};
};

// Runs argv[0] (searched on PATH when it has no slash) with the arguments,
// standard output and standard error on separate pipes.
Outcome run(const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs the built loomstave with the arguments.
Outcome loomstave(const std::vector<std::string>& args, const RunOptions& options = {});

// A fresh empty directory under $TMPDIR (or /tmp), removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  [[nodiscard]] const std::string& path() const { return path_; }
  // path() + "/" + name
  [[nodiscard]] std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Whole-file helpers for fixtures.
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& bytes);
// Every regular file under `root`, by its path from there, with its bytes.
std::map<std::string, std::string> files_under(const std::string& root);
// `to` replaced by a copy of the tree at `from`.
void copy_container(const std::string& from, const std::string& to);

}  // namespace loomstave_test

namespace loomstave_test {

// The BLAKE3 digest of the bytes as the b3sum tool prints it (64 lowercase
// hexadecimal digits): the independent oracle for digests.
std::string b3sum(const std::string& bytes);

// Bytes as lowercase hexadecimal digits, two a byte.
std::string hex_of(const void* bytes, std::size_t size);
inline std::string hex_of(std::string_view bytes) { return hex_of(bytes.data(), bytes.size()); }

// The lines of a text, each without its line feed; what follows the last line
// feed is a line too, unless it is empty.
std::vector<std::string> lines_in(std::string_view text);

// A text's bytes as a byte vector.
inline std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace loomstave_test
