// The pass's workers: what a zstd stream's frames declare, and decoding
// within the shared budget on several threads, whose verdicts are exactly
// one decoder's with the same limit while the budget's bound holds.
#include "store/migrate/pass.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/parallel/ordered.hpp"
#include "store/revs/zstd.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

using loomstave_doc::ByteView;
using loomstave_store::migrate::detail::Crew;
using loomstave_store::migrate::detail::Frames;
using loomstave_store::migrate::detail::frames_of;
using loomstave_test::ContainerBuilder;
using loomstave_test::TempDir;

ByteView view(const std::string& s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

// The zstd tool's streams: from a file (the content size in the header) or
// from standard input (without it).
class Streams {
 public:
  std::string sized(const std::string& content) {
    loomstave_test::write_file(tmp_ / "in", content);
    loomstave_test::Outcome out = loomstave_test::run({"zstd", "-q", "-c", tmp_ / "in"});
    EXPECT_EQ(out.status, 0) << out.err;
    return out.out;
  }
  static std::string unsized(const std::string& content) { return ContainerBuilder::zstd(content); }
  static std::string skippable(const std::string& payload) {
    std::string frame = "\x50\x2a\x4d\x18";
    for (int i = 0; i < 4; ++i) frame += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return frame + payload;
  }

 private:
  TempDir tmp_;
};

std::string verdict(const loomstave_store::IoResult<ByteView>& content) {
  return content ? "ok: " + std::string(content->begin(), content->end()) : "error: " + content.error().display();
}

TEST(MigratePass, FramesSayWhatTheyDeclare) {
  Streams z;
  const std::string a = z.sized("first");
  const std::string b = z.sized(std::string(3000, 'b'));
  const std::string u = Streams::unsized("third");
  const struct {
    const char* name;
    std::string stream;
    std::size_t count;
    std::optional<std::size_t> content;
  } cases[] = {
      {"one sized frame", a, 1, 5},
      {"one unsized frame", u, 1, std::nullopt},
      {"two sized frames", a + b, 2, 3005},
      {"a sized and an unsized frame", a + u, 2, std::nullopt},
      {"a skippable frame first", Streams::skippable("note") + b, 2, 3000},
      {"nothing", "", 0, 0},
      {"not zstd", "{\"version\":3}", 0, std::nullopt},
      {"cut short", b.substr(0, b.size() - 3), 0, std::nullopt},
      {"garbage after a frame", a + "xyzw", 1, std::nullopt},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    const Frames frames = frames_of(view(test.stream));
    EXPECT_EQ(frames.count, test.count);
    EXPECT_EQ(frames.content, test.content);
  }
}

// Many streams of every kind, decoded by four workers at once under a small
// limit and a small slack, so that trials fail, revs wait for the earliest
// one and bombs pass the limit.
TEST(MigratePass, VerdictsAreOneDecodersWithinTheBound) {
  constexpr std::size_t kLimit = 100'000;
  constexpr std::size_t kSlackBytes = 40'000;
  Streams z;
  std::string text;
  for (std::uint64_t i = 0; text.size() < 90'000; ++i) text += std::to_string(i * 7919 % 10007) + ",";
  const std::string sized = z.sized(text);
  const std::vector<std::string> streams{
      z.sized("small"),
      Streams::unsized("small, no size"),
      sized,
      Streams::unsized(text),                                                 // passes any trial: needs the whole bound
      Streams::unsized(std::string(kLimit, 'a')),                             // exactly the limit
      Streams::unsized(std::string(kLimit + 1, 'a')),                         // a bomb found while decoding
      z.sized(std::string(kLimit + 1, 'a')),                                  // a bomb declared in the header
      z.sized("one ") + Streams::unsized("two"),                              // several frames
      z.sized(std::string(60'000, 'x')) + z.sized(std::string(40'001, 'y')),  // past the limit together
      Streams::skippable("skip") + z.sized("after"),
      sized.substr(0, sized.size() / 2),  // cut short
      "not zstd at all",
      "",
  };
  std::vector<std::string> expected;
  for (const std::string& stream : streams) {
    auto one = loomstave_store::zstd::decode(view(stream), kLimit);
    expected.push_back(one ? "ok: " + std::string(one->begin(), one->end()) : "error: " + one.error().display());
  }

  constexpr std::size_t kThreads = 4;
  constexpr std::size_t kItems = 13 * 12;
  Crew crew(kThreads, kLimit, kSlackBytes);
  std::vector<std::string> seen(kItems);
  loomstave_store::parallel::ordered(
      kItems, kThreads, 2 * kThreads,
      [&](std::size_t i) {
        Crew::Loan worker = crew.lend();
        worker->begin(i);
        auto content = worker->decode(view(streams[i % streams.size()]));
        std::string said = content ? verdict(*content) : "cancelled";
        worker->end();
        return said;
      },
      [&](std::size_t i, std::string&& said) {
        seen[i] = std::move(said);
        return true;
      });
  for (std::size_t i = 0; i < kItems; ++i) EXPECT_EQ(seen[i], expected[i % streams.size()]) << "item " << i;
  EXPECT_LE(crew.budget().peak(), kLimit + 1 + kSlackBytes);
}

// A worker that waits for the whole bound behind an earlier rev gives
// nothing once the pass is cancelled.
TEST(MigratePass, CancelledWaitGivesNothing) {
  constexpr std::size_t kLimit = 100'000;
  Crew crew(2, kLimit, 40'000);
  const std::string bomb = Streams::unsized(std::string(kLimit - 1, 'a'));
  Crew::Loan first = crew.lend();
  first->begin(0);  // the earliest rev, in flight until the end
  std::optional<std::string> said;
  std::thread later([&] {
    Crew::Loan worker = crew.lend();
    worker->begin(1);
    auto content = worker->decode(view(bomb));
    said = content ? verdict(*content) : "cancelled";
    worker->end();
  });
  crew.cancel();
  later.join();
  first->end();
  EXPECT_EQ(said, "cancelled");
}

}  // namespace
