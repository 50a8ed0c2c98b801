// A rev file too large for one stream is stamped by subtrees on several
// threads: the digest is the one b3sum computes for the file, and verify's
// output is the same on one thread and on many.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::RunOptions;
using loomstave_test::TempDir;

Outcome verify_on(const std::string& root, const char* threads) {
  return loomstave_test::loomstave({"verify", root}, RunOptions{{{"LOOMSTAVE_THREADS", threads}}, "", ""});
}

TEST(WideStamp, ALargeRevIsStampedAsB3sumStampsIt) {
  TempDir dir;
  // 80 MiB and a little: past the size stamped on several threads, and not
  // a whole number of pieces.
  std::string bytes(std::size_t{80} << 20 | 12345, '\0');
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
    const std::uint64_t word = random();
    bytes.replace(i, 8, reinterpret_cast<const char*>(&word), 8);
  }
  const std::string stamp = loomstave_test::b3sum(bytes);
  ContainerBuilder b(dir / "big.lsv");
  b.edit({}, R"({"version":3})").edit({.hash = stamp}, R"({"version":3})", loomstave_test::Packing::None);
  b.write();
  loomstave_test::write_file(b.root() + "/revs/000002.json.gz", bytes);

  // The stamp holds (the file is not gzip, which the read pass names).
  const Outcome sound_stamp = verify_on(b.root(), "8");
  EXPECT_EQ(sound_stamp.status, 1);
  EXPECT_NE(sound_stamp.out.find("2 rev files hold the bytes their rows name"), std::string::npos) << sound_stamp.out;
  EXPECT_NE(sound_stamp.err.find("rev 2's copy could not be read"), std::string::npos) << sound_stamp.err;

  // One byte changed deep inside: the digest found is b3sum's of the file.
  bytes[std::size_t{50} << 20] ^= 1;
  loomstave_test::write_file(b.root() + "/revs/000002.json.gz", bytes);
  const Outcome many = verify_on(b.root(), "8");
  EXPECT_EQ(many.status, 1);
  EXPECT_NE(many.out.find("rev 2's copy holds bytes that hash to " + loomstave_test::b3sum(bytes) + ", not " + stamp),
            std::string::npos)
      << many.out;
  const Outcome one = verify_on(b.root(), "1");
  EXPECT_EQ(one.status, 1);
  // Apart from the elapsed time, the same output.
  const auto without_time = [](std::string out) { return out.substr(0, out.rfind("in ")); };
  EXPECT_EQ(without_time(one.out), without_time(many.out));
  EXPECT_EQ(one.err, many.err);
}

}  // namespace
