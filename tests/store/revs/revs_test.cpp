/*
 * Follows rev files from raw bytes to documents: packing into gzip, inflating under a size limit,
 * reading and stamping revs through a backing, and attaching the artwork a document places. Most
 * tests pack a sound document, damage, extend or cut the result, and compare the display text of
 * what comes back, so the exact wording of faults is under test too. FakeBacking and FakeArtwork
 * hold their contents in maps and count calls, which lets tests show that something was read once
 * or not at all. The gzip tool and a separate CRC-32 serve as outside judges of the format.
 */
#include "store/revs/revs.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "store/parallel/budget.hpp"
#include "support/container_builder.hpp"
#include "support/gzip_bomb.hpp"
#include "support/run.hpp"

namespace {

using loomstave_doc::Bytes;
using loomstave_store::Digest;
using loomstave_store::IoError;
using namespace loomstave_store::revs;
using loomstave_test::ContainerBuilder;

using loomstave_test::bytes_of;
std::string text_of(loomstave_doc::ByteView b) { return std::string(b.begin(), b.end()); }

// Bitwise CRC-32 (IEEE), independent of the decoder's.
std::uint32_t crc32(const Bytes& b) {
  // The register starts as all ones and is inverted at the end, so empty input gives zero.
  std::uint32_t c = 0xffffffffu;
  for (auto byte : b) {
    c ^= byte;
    // The low bit decides whether the polynomial is mixed in: 0u - 1 is all ones and keeps it, 0u
    // - 0 is zero and drops it.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
  }
  return ~c;
}

// Folds both outcomes into one string so that a single comparison covers them. The "ok:" prefix
// keeps decoded text from passing for an error message.
std::string decode_error(const Bytes& gz) {
  auto r = unpack(gz);
  return r ? "ok:" + text_of(*r) : r.error().display();
}

// Rev bytes by number: stored bytes, or an error to return.
class FakeBacking final : public Backing {
 public:
  // Gives three outcomes per rev: bytes, a stored error, or no entry, which means the rev was
  // never written.
  std::map<Rev, std::variant<Bytes, IoError>> revs;
  // Counts reads of the map. The limited get and stream both go through the plain get, so each of
  // them adds one as well.
  int gets = 0;

  loomstave_store::IoResult<void> put(Rev rev, loomstave_doc::ByteView bytes) override {
    revs.insert_or_assign(rev, Bytes(bytes.begin(), bytes.end()));
    return {};
  }
  loomstave_store::IoResult<std::optional<Bytes>> get(Rev rev) override {
    ++gets;
    auto it = revs.find(rev);
    if (it == revs.end()) return std::optional<Bytes>();
    // A stored error comes back as a failure, unlike a rev with no entry, which is a success
    // holding nothing.
    if (auto* e = std::get_if<IoError>(&it->second)) return std::unexpected(*e);
    return std::optional<Bytes>(std::get<Bytes>(it->second));
  }
  loomstave_store::IoResult<std::optional<Bytes>> get(Rev rev, const loomstave_store::ReadLimit& limit) override {
    auto got = get(rev);
    // A rev of exactly limit.most bytes passes; one byte more gives the error the limit itself
    // carries.
    if (got && *got && (*got)->size() > limit.most) return std::unexpected(limit.beyond);
    return got;
  }
  // In blocks of three bytes, so that a stamp must join them.
  loomstave_store::IoResult<bool> stream(Rev rev, const loomstave_store::Sink& sink) override {
    auto got = get(rev);
    if (!got) return std::unexpected(got.error());
    // False means there is no such rev; a failed read has already returned its error above.
    if (!*got) return false;
    const loomstave_doc::ByteView all(**got);
    // The last block takes what is left: seven bytes go out as 3, 3 and 1.
    for (std::size_t at = 0; at < all.size(); at += 3) sink(all.subspan(at, std::min<std::size_t>(3, all.size() - at)));
    return true;
  }
  // A file opened while it was shorter: its size is what it had then, its
  // reads give what it has now.
  std::map<Rev, std::uint64_t> opened_at;
  // Only a rev listed in opened_at gets the wrapper. Failures, absent revs and all other revs pass
  // through as the base class gives them.
  loomstave_store::IoResult<std::unique_ptr<loomstave_store::RandomAccess>> open(Rev rev) override {
    auto got = Backing::open(rev);
    const auto at = opened_at.find(rev);
    if (!got || !*got || at == opened_at.end()) return got;
    // Reports the old size but forwards reads unchanged, so a reader that goes on past size()
    // finds more bytes. It owns the wrapped file, which therefore lives as long as the wrapper.
    struct Grown final : loomstave_store::RandomAccess {
      std::unique_ptr<loomstave_store::RandomAccess> file;
      std::uint64_t was = 0;
      [[nodiscard]] std::uint64_t size() const noexcept override { return was; }
      [[nodiscard]] loomstave_store::IoResult<std::size_t> read_at(std::uint64_t offset,
                                                                   std::span<std::uint8_t> into) const override {
        return file->read_at(offset, into);
      }
    };
    auto grown = std::make_unique<Grown>();
    grown->file = std::move(*got);
    grown->was = at->second;
    return std::unique_ptr<loomstave_store::RandomAccess>(std::move(grown));
  }
  std::string names(Rev rev) const override { return "/c/" + entry(rev); }
};

// Six digits is a least width, not a fixed one: 999999 fills it, 1000000 takes seven digits, and
// the largest 64-bit number is written in full.
TEST(RevEntry, ZeroPaddedToSixDigitsNeverCut) {
  const std::pair<Rev, const char*> cases[] = {{0, "revs/000000.json.gz"},
                                               {7, "revs/000007.json.gz"},
                                               {999999, "revs/999999.json.gz"},
                                               {1000000, "revs/1000000.json.gz"},
                                               {18446744073709551615u, "revs/18446744073709551615.json.gz"}};
  for (const auto& [rev, name] : cases) EXPECT_EQ(entry(rev), name) << rev;
}

TEST(Pack, FixedHeaderTrailerAndReadableByGzip) {
  const std::string doc = R"({"version":3,"name":"board — zoë"})";
  auto packed = pack(bytes_of(doc));
  ASSERT_TRUE(packed);
  const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};
  // The fixed header takes ten bytes and the trailer eight, so anything above 18 means there is
  // deflate data between them.
  ASSERT_GT(packed->size(), 18u);
  EXPECT_EQ(Bytes(packed->begin(), packed->begin() + 10), header);
  const std::uint32_t crc = crc32(bytes_of(doc));
  const std::size_t n = packed->size();
  // The checksum is stored lowest byte first in the four bytes that start eight from the end. The
  // top byte is widened to unsigned before its shift, so that it cannot run into the sign bit of
  // an int.
  EXPECT_EQ((*packed)[n - 8] | (*packed)[n - 7] << 8 | (*packed)[n - 6] << 16 | std::uint32_t((*packed)[n - 5]) << 24,
            crc);
  // Compares only the lowest byte of the length field, which is enough for a document shorter than
  // 256 bytes.
  EXPECT_EQ((*packed)[n - 4], doc.size());
  // Another reader agrees.
  loomstave_test::TempDir dir;
  loomstave_test::write_file(dir / "r.gz", std::string(packed->begin(), packed->end()));
  auto out = loomstave_test::run({"gzip", "-dc", dir / "r.gz"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, doc);
  // Deterministic: the same document packs to the same stamp.
  EXPECT_EQ(Digest::of(*pack(bytes_of(doc))), Digest::of(*packed));
}

TEST(Pack, EmptyInput) {
  auto packed = pack({});
  ASSERT_TRUE(packed);
  const Bytes header = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};
  // Even empty content needs a final deflate block, so the file is longer than header and trailer
  // alone.
  ASSERT_GT(packed->size(), 18u);
  EXPECT_EQ(Bytes(packed->begin(), packed->begin() + 10), header);
  // The CRC-32 of nothing and a length of nothing are both zero, which makes the whole trailer
  // eight zero bytes.
  EXPECT_EQ(Bytes(packed->end() - 8, packed->end()), Bytes(8, 0));
  EXPECT_EQ(decode_error(*packed), "ok:");
  loomstave_test::TempDir dir;
  loomstave_test::write_file(dir / "e.gz", std::string(packed->begin(), packed->end()));
  auto out = loomstave_test::run({"gzip", "-dc", dir / "e.gz"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.out, "");
}

TEST(Unpack, ReadsWhatTheGzipToolWrites) {
  std::string doc;
  // The names repeat every 37 entries while the keys keep changing, which gives the tool both
  // repeats and fresh text to encode.
  for (int i = 0; i < 2000; ++i) doc += fmt::format(R"("b{}":{{"title":{{"name":"blk {}"}}}},)", i, i % 37);
  loomstave_test::TempDir dir;
  loomstave_test::write_file(dir / "doc.json", doc);
  // With the file name in the header (FNAME), and from standard input without.
  for (const auto& argv : {std::vector<std::string>{"gzip", "-c", dir / "doc.json"},
                           std::vector<std::string>{"gzip", "-9", "-n", "-c", dir / "doc.json"}}) {
    // The first run puts doc.json's name in the header, and -n leaves it out in the second, so the
    // deflate data starts at a different place in each.
    auto gz = loomstave_test::run(argv);
    ASSERT_EQ(gz.status, 0);
    EXPECT_EQ(decode_error(bytes_of(gz.out)), "ok:" + doc) << argv[1];
  }
}

TEST(Unpack, OptionalHeaderFieldsAreSkipped) {
  const std::string doc = R"({"version":3})";
  Bytes plain = *pack(bytes_of(doc));
  // FEXTRA, FNAME, FCOMMENT and FHCRC, spliced in after the fixed ten bytes.
  Bytes gz(plain.begin(), plain.begin() + 10);
  // Sets the four flags in the order FHCRC, FEXTRA, FNAME, FCOMMENT. The fields themselves must
  // follow in the order gzip lays down: extra, name, comment, header checksum.
  gz[3] = 0x02 | 0x04 | 0x08 | 0x10;
  // The extra field opens with its length as two bytes, lowest first: 3 and 0, then the three
  // bytes it announces.
  for (int b : {3, 0, int{'a'}, int{'b'}, int{'c'}}) gz.push_back(static_cast<std::uint8_t>(b));
  for (char c : std::string("name")) gz.push_back(static_cast<std::uint8_t>(c));
  // A zero byte ends the name, and another ends the comment below; the decoder has no other way to
  // find where they stop.
  gz.push_back(0);
  for (char c : std::string("a comment")) gz.push_back(static_cast<std::uint8_t>(c));
  gz.push_back(0);
  // The header checksum covers every header byte before it, so it can only be taken once the
  // comment is complete. Just the low 16 bits of the CRC-32 are stored.
  const std::uint32_t hcrc = crc32(gz);
  Bytes bad_hcrc = gz;
  gz.push_back(static_cast<std::uint8_t>(hcrc));
  gz.push_back(static_cast<std::uint8_t>(hcrc >> 8));
  // Adding one always changes the low byte, even when 0xff wraps to 0x00, so this header differs
  // from the good one in its checksum alone.
  bad_hcrc.push_back(static_cast<std::uint8_t>(hcrc + 1));
  bad_hcrc.push_back(static_cast<std::uint8_t>(hcrc >> 8));
  // Both headers get the same deflate data and trailer, so a different outcome can only come from
  // the header.
  for (Bytes* b : {&gz, &bad_hcrc}) b->insert(b->end(), plain.begin() + 10, plain.end());
  EXPECT_EQ(decode_error(gz), "ok:" + doc);
  EXPECT_EQ(decode_error(bad_hcrc), "invalid gzip header");
}

TEST(Unpack, FirstMemberOnly) {
  Bytes gz = *pack(bytes_of("first"));
  const Bytes second = *pack(bytes_of("second"));
  // Copied before the second member is appended, so that garbage follows one member directly.
  Bytes garbage = gz;
  gz.insert(gz.end(), second.begin(), second.end());
  EXPECT_EQ(decode_error(gz), "ok:first");
  Inflater inflater;
  ASSERT_TRUE(inflater.inflate(gz));
  // The count of bytes left after the first member covers the whole second member, its header and
  // trailer included.
  EXPECT_EQ(inflater.after(), second.size());
  for (char c : std::string("not gzip at all")) garbage.push_back(static_cast<std::uint8_t>(c));
  EXPECT_EQ(decode_error(garbage), "ok:first");
  ASSERT_TRUE(inflater.inflate(garbage));
  // "not gzip at all" is 15 characters long.
  EXPECT_EQ(inflater.after(), 15u);
  ASSERT_TRUE(inflater.inflate(second));
  // The count belongs to the latest call: the 15 left by the previous one must not show here.
  EXPECT_EQ(inflater.after(), 0u);
}

// A rev file is one gzip member: whatever follows it is a fault of its own,
// found before the content is read as a document, so that a document split
// across members is named as such rather than as a cut-off document.
TEST(Read, BytesAfterTheMemberAreAFault) {
  const std::string doc = R"({"version":3,"name":"board"})";
  const Bytes whole = *pack(bytes_of(doc));
  // The cut falls inside the "name" key, after {"version":3,"na, so neither half is a document by
  // itself. The expected text must still speak of members and not of bad JSON.
  const Bytes head = *pack(bytes_of(doc.substr(0, 16)));
  const Bytes tail = *pack(bytes_of(doc.substr(16)));
  auto joined = [](std::initializer_list<const Bytes*> parts) {
    Bytes out;
    for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
    return out;
  };
  const Bytes garbage = bytes_of("not gzip");
  loomstave_test::TempDir dir;
  // Both files hold the same document, so what follows the first member is the tool's whole output
  // less the size of one packed copy.
  loomstave_test::write_file(dir / "a.json", doc);
  loomstave_test::write_file(dir / "b.json", doc);
  // Two members as the gzip tool writes for two files.
  const auto tool = loomstave_test::run({"gzip", "-n", "-c", dir / "a.json", dir / "b.json"});
  ASSERT_EQ(tool.status, 0);
  const struct {
    Bytes file;
    std::string text;
  } cases[] = {
      {whole, "ok"},
      {joined({&whole, &garbage}), "rev 1's copy has 8 bytes after its gzip stream"},
      {joined({&whole, &whole}),
       fmt::format("rev 1's copy holds more than one gzip member ({} bytes follow the first); a rev file is one member",
                   whole.size())},
      {joined({&head, &tail}),
       fmt::format("rev 1's copy holds more than one gzip member ({} bytes follow the first); a rev file is one member",
                   tail.size())},
      {bytes_of(tool.out), fmt::format("rev 1's copy holds more than one gzip member ({} bytes follow the first); a "
                                       "rev file is one member",
                                       tool.out.size() - bytes_of(ContainerBuilder::gzip(doc)).size())},
  };
  // Each case gets its own backing with the file stored as rev 1, the number the expected texts
  // name.
  for (const auto& c : cases) {
    FakeBacking backing;
    backing.revs[1] = c.file;
    auto got = read(backing, 1);
    EXPECT_EQ(got ? std::string("ok") : got.error().display(), c.text);
  }
}

TEST(Unpack, BadHeaders) {
  const Bytes good = *pack(bytes_of(R"({"version":3})"));
  // Changes one byte of a sound file and leaves the rest, so a refusal can only be due to that
  // byte.
  auto with = [&](std::size_t at, std::uint8_t value) {
    Bytes b = good;
    b[at] = value;
    return b;
  };
  // Covers too few bytes for the fixed header, wrong magic bytes, a method other than 8, and two
  // of the three top flag bits, which gzip reserves. An unknown flag is refused, not skipped,
  // since it could announce a field the decoder would take for data.
  const std::pair<const char*, Bytes> cases[] = {
      {"empty", {}},
      {"nine bytes", Bytes(good.begin(), good.begin() + 9)},
      {"plain json", bytes_of(R"({"version":3})")},
      {"magic", with(1, 0x8c)},
      {"method", with(2, 7)},
      {"reserved flag", with(3, 0x20)},
      {"reserved flag high", with(3, 0x80)},
  };
  for (const auto& [what, gz] : cases) EXPECT_EQ(decode_error(gz), "invalid gzip header") << what;
}

TEST(Unpack, CorruptDataChecksumOrLength) {
  std::string doc;
  // The joined objects are not one valid JSON document, which does not matter here: unpack only
  // inflates.
  for (int i = 0; i < 300; ++i) doc += fmt::format("{{\"p{}\":{{\"name\":\"pin {}\"}}}}", i, i * 7);
  const Bytes good = *pack(bytes_of(doc));
  const std::size_t n = good.size();
  // The XOR with 0x55 flips four bits, so the byte is sure to change whatever it was.
  auto flipped = [&](std::size_t at) {
    Bytes b = good;
    b[at] ^= 0x55;
    return b;
  };
  // The deflate data is n - 18 bytes long and starts at 10, so the first case hits its middle. The
  // checksum lies at n - 8 to n - 5 and the length at n - 4 to n - 1, so n - 7 and n - 3 each hit
  // the second byte of their field.
  const std::pair<const char*, Bytes> cases[] = {
      {"deflate data", flipped(10 + (n - 18) / 2)},
      {"first deflate byte", flipped(10)},
      {"crc", flipped(n - 7)},
      {"length", flipped(n - 3)},
  };
  for (const auto& [what, gz] : cases) EXPECT_EQ(decode_error(gz), "corrupt deflate stream") << what;
}

TEST(Unpack, EveryTruncation) {
  std::string doc;
  for (int i = 0; i < 40; ++i) doc += fmt::format("{{\"t{}\":\"text {}\"}}", i, i * i);
  const Bytes good = *pack(bytes_of(doc));
  // Tries each length from nothing to one byte short of the whole. Below ten the fixed header is
  // incomplete; from ten on the header is sound, and what is missing is deflate data or part of
  // the trailer.
  for (std::size_t len = 0; len < good.size(); ++len) {
    const Bytes cut(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_EQ(decode_error(cut), len < 10 ? "invalid gzip header" : "corrupt deflate stream") << len;
  }
}

TEST(Inflater, LimitAndReuse) {
  EXPECT_EQ(too_large(loomstave_store::layout::kMaxContent), "the decompressed document would exceed the 1 GiB limit");
  Inflater small(4096);
  const Bytes at_limit = *pack(Bytes(4096, 'x'));
  const Bytes over = *pack(Bytes(4097, 'x'));
  auto ok = small.inflate(at_limit);
  ASSERT_TRUE(ok);
  // The limit is inclusive: 4096 bytes pass, and 4097 are refused below.
  EXPECT_EQ(ok->size(), 4096u);
  auto refused = small.inflate(over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "the decompressed document would exceed the 4 KiB limit");

  // A length field claiming far more than the data holds is neither trusted
  // nor allocated: the stream is found corrupt.
  Bytes liar = *pack(bytes_of("tiny"));
  // The last byte is the highest of the length field, so the four bytes of "tiny" now claim to be
  // 0xff000004, close to 4 GiB.
  liar[liar.size() - 1] = 0xff;
  EXPECT_EQ(decode_error(liar), "corrupt deflate stream");
  // A length field claiming less only means the buffer grows.
  Bytes doc(100000, 'y');
  for (std::size_t i = 0; i < doc.size(); i += 7) doc[i] = static_cast<std::uint8_t>('a' + i % 26);
  Inflater reused;
  // The large, small, large order makes the decoder reuse a buffer with older content in it. The
  // four-iterator equal compares lengths too, so leftovers behind "small" would show.
  for (const Bytes& content : {doc, bytes_of("small"), doc}) {
    auto got = reused.inflate(*pack(content));
    // The packed bytes are a temporary that is gone after this statement, so the result must not
    // point into them.
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), content.begin(), content.end()));
  }
}

// The tests' bomb writer against the gzip tool: a sound member of the
// zeros it claims; and the decoder refuses it once it passes the limit,
// whatever the bomb's size beyond.
TEST(Inflater, BombsStopAtTheLimit) {
  const std::string small = loomstave_test::gzip_bomb(10000);
  loomstave_test::RunOptions input;
  input.input = small;
  const auto decoded = loomstave_test::run({"gzip", "-dc"}, input);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  // Compares every byte and not just the size: the content must be zeros throughout.
  EXPECT_EQ(decoded.out, std::string(loomstave_test::bomb_content(10000), '\0'));
  auto unpacked = unpack(bytes_of(small));
  ASSERT_TRUE(unpacked) << unpacked.error().display();
  EXPECT_EQ(unpacked->size(), loomstave_test::bomb_content(10000));
  // Two sizes sixteen times apart must end in the same refusal and the same buffer size.
  for (const std::uint64_t past : {std::uint64_t{1} << 20, std::uint64_t{1} << 24}) {
    Inflater inflater(1 << 20);
    auto refused = inflater.inflate(bytes_of(loomstave_test::gzip_bomb_past(past)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the decompressed document would exceed the 1 MiB limit");
    // The buffer stops at exactly the limit, which shows that the content beyond it never costs
    // memory.
    EXPECT_EQ(inflater.capacity(), std::size_t{1} << 20);
  }
}

// A decoder sharing a budget counts its buffer there as it grows, keeps
// between revs only what its holder may keep, and is refused growth once the
// budget is cancelled.
TEST(Inflater, CountsItsBufferInABudget) {
  using loomstave_store::parallel::Budget;
  Budget budget(1 << 20, 1 << 16, 1);  // keep 32 KiB
  Budget::Holder holder(budget);
  // At 100000 bytes the document needs more than the holder may keep between items, while "small"
  // fits well within it. The third input is a single byte over the decoder's own limit.
  Bytes doc(100000, 'y');
  for (std::size_t i = 0; i < doc.size(); i += 5) doc[i] = static_cast<std::uint8_t>('a' + i % 26);
  const Bytes big = *pack(doc);
  const Bytes small = *pack(bytes_of("small"));
  const Bytes over = *pack(Bytes((1 << 20) + 1, 'z'));
  {
    Inflater inflater(1 << 20);
    inflater.share(&holder);
    // Growth beyond what the holder may keep is granted only within an item, so begin must come
    // before the inflate.
    holder.begin(0);
    auto got = inflater.inflate(big);
    ASSERT_TRUE(got);
    EXPECT_TRUE(std::equal(got->begin(), got->end(), doc.begin(), doc.end()));
    EXPECT_EQ(holder.held(), inflater.capacity());
    EXPECT_GE(inflater.capacity(), doc.size());
    // At 100000 bytes or more the buffer is over the 32 KiB that may be kept, so trim drops it
    // whole and the count goes to zero with it.
    inflater.trim();
    EXPECT_EQ(inflater.capacity(), 0u);
    EXPECT_EQ(holder.held(), 0u);
    ASSERT_TRUE(inflater.inflate(small));
    inflater.trim();
    // This buffer is small enough to keep, so trim leaves it for the next rev and it stays
    // counted.
    EXPECT_GT(inflater.capacity(), 0u);
    EXPECT_EQ(holder.held(), inflater.capacity());
    // Past the bound: refused as ever, never holding more than the bound.
    auto refused = inflater.inflate(over);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "the decompressed document would exceed the 1 MiB limit");
    // With a single holder no other holder's share is added, so the peak is the bound itself.
    EXPECT_EQ(budget.peak(), std::size_t{1} << 20);
    // Must come before end: between items the holder may hold no more than its 32 KiB.
    inflater.trim();
    holder.end();

    // A move takes the count along; the moved-from decoder gives back nothing.
    Inflater moved(std::move(inflater));
    holder.begin(1);
    ASSERT_TRUE(moved.inflate(big));
    const std::size_t held = holder.held();
    EXPECT_EQ(held, moved.capacity());
    {
      Inflater gone(std::move(moved));
      // The count is handed over by the move, neither doubled nor dropped. It falls to zero only
      // when gone is destroyed at the end of this block.
      EXPECT_EQ(holder.held(), held);
    }
    EXPECT_EQ(holder.held(), 0u);
    holder.end();
  }
  budget.cancel();
  Inflater inflater(1 << 20);
  inflater.share(&holder);
  holder.begin(2);
  // What the holder may keep is still given; more is not.
  EXPECT_TRUE(inflater.inflate(small));
  // Needs more than the holder may keep, and a cancelled budget grants no such growth, not even to
  // the first item.
  auto stopped = inflater.inflate(big);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().display(), Inflater::kStopped);
  // The refusal also gives up the buffer kept from the small rev, so nothing stays counted.
  EXPECT_EQ(holder.held(), 0u);
  holder.end();
  inflater.share(nullptr);
}

// The texts of every rev fault, through read, stamp, witnessed.
TEST(RevFault, Texts) {
  FakeBacking backing;
  Bytes sound = *pack(bytes_of(R"({"version":3,"name":"b"})"));
  Bytes flipped = sound;
  // Byte 12 lies past the ten-byte header, so the header still parses and the fault is found in
  // the deflate data.
  flipped[12] ^= 0xff;
  backing.revs[1] = sound;
  backing.revs[2] = IoError::from_errno(EACCES);
  backing.revs[3] = bytes_of(R"({"version":3})");
  // The text after the version is broken as well, yet the fault named is the version, so that
  // check comes first. Column 12 is where the 4 stands in {"version":4.
  backing.revs[4] = *pack(bytes_of(R"({"version":4,"blocks":[[[garbage)"));
  backing.revs[5] = flipped;

  auto text = [&](auto&& result) { return result ? std::string("ok") : result.error().display(); };
  EXPECT_EQ(text(read(backing, 1)), "ok");
  // The document's text holds no rev number; it is taken from the number the read asked for.
  EXPECT_EQ(read(backing, 1)->rev(), 1u);
  EXPECT_EQ(text(read(backing, 2)), "rev 2's copy could not be read: Permission denied");
  EXPECT_EQ(text(read(backing, 3)), "rev 3's copy could not be read: invalid gzip header");
  EXPECT_EQ(text(read(backing, 4)),
            "rev 4's copy is not a document this build reads: document format version 4 is newer than this build "
            "reads (up to 3) at line 1 column 12");
  EXPECT_EQ(text(read(backing, 5)), "rev 5's copy could not be read: corrupt deflate stream");
  EXPECT_EQ(text(read(backing, 6)), "rev 6 was never written to /c/revs/000006.json.gz");

  EXPECT_EQ(text(stamp(backing, 6)), "rev 6 was never written to /c/revs/000006.json.gz");
  EXPECT_EQ(text(stamp(backing, 2)), "rev 2's copy could not be read: Permission denied");
  // A stamp is the digest of the stored bytes as they are, with no decoding, so a rev too damaged
  // to read still has one.
  EXPECT_EQ(*stamp(backing, 5), Digest::of(flipped));
  const Digest expected = Digest::of(sound);
  // Takes rev 1's stamp and compares it with the expected digest. Rev 5 has a stamp too but not
  // this one, and its text names both digests.
  EXPECT_TRUE(witnessed(backing, 1, expected));
  EXPECT_EQ(text(witnessed(backing, 5, expected)), fmt::format("rev 5's copy holds bytes that hash to {}, not {}",
                                                               Digest::of(flipped).display(), expected.display()));
  EXPECT_EQ(text(witnessed(backing, 7, expected)), "rev 7 was never written to /c/revs/000007.json.gz");
}

// A rev file larger than the decoder's bound allows for its stored form is
// refused from its size, with the bound's own text; one of exactly that size
// is read (and then refused for the bytes after its gzip member).
TEST(Read, RevFileBeyondTheStoredBoundIsRefusedUnread) {
  // For a limit of 1 GiB the bound on the stored form is 1.25 GiB plus 1 MiB, which leaves room
  // for content that does not compress.
  EXPECT_EQ(max_stored(loomstave_store::layout::kMaxContent), (std::uint64_t{5} << 28) + (std::uint64_t{1} << 20));
  constexpr std::size_t kBound = 4096;
  const std::uint64_t most = max_stored(kBound);
  Bytes fits = *pack(bytes_of(R"({"version":3,"name":"padded"})"));
  // Zeros fill the file up to exactly the bound. They do not look like another gzip member, so
  // they are reported as plain trailing bytes.
  fits.resize(most, 0);
  Bytes over = fits;
  over.push_back(0);
  FakeBacking backing;
  backing.revs[1] = fits;
  backing.revs[2] = over;
  Inflater inflater(kBound);
  auto read_back = read(backing, 1, inflater);
  ASSERT_FALSE(read_back);
  EXPECT_EQ(read_back.error().display(),
            fmt::format("rev 1's copy has {} bytes after its gzip stream",
                        most - pack(bytes_of(R"({"version":3,"name":"padded"})"))->size()));
  auto refused = read(backing, 2, inflater);
  ASSERT_FALSE(refused);
  // This file has trailing bytes too, but its size is judged first, so the text is the limit's and
  // not the one rev 1 gets.
  EXPECT_EQ(refused.error().display(),
            "rev 2's copy could not be read: the decompressed document would exceed the "
            "4 KiB limit");
  // Its stamp is still taken, from every byte.
  EXPECT_EQ(*stamp(backing, 2), Digest::of(over));
}

TEST(RevZero, ReadsNothing) {
  FakeBacking backing;
  // The backing is empty, so any lookup would end in "never written"; rev 0 is instead a document
  // of its own, at version 3.
  auto doc = read(backing, 0);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->version(), 3u);
  EXPECT_EQ(doc->rev(), 0u);
  auto empty = stamp(backing, 0);
  ASSERT_TRUE(empty);
  // b3sum of the empty input.
  EXPECT_EQ(empty->display(), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  // Neither the read nor the stamp of rev 0 went to the backing.
  EXPECT_EQ(backing.gets, 0);
}

// One read gives the stamp and, when the file is small enough to be
// decoded, the very bytes it was taken from; a file over that size (or one
// that grew past it since it was opened) is stamped all the same and not
// kept.
TEST(Examine, OneReadForTheStampAndTheDocument) {
  FakeBacking backing;
  const Bytes sound = *pack(bytes_of(R"({"version":3,"name":"once"})"));
  Bytes large = *pack(Bytes(100000, ' '));
  backing.revs[1] = sound;
  backing.revs[2] = large;
  backing.revs[3] = large;
  // Rev 3 claims ten bytes when opened, though reading it gives all of the large file.
  backing.opened_at[3] = 10;
  backing.revs[4] = IoError::from_errno(EACCES);
  Bytes buffer;
  const auto none = std::function<bool()>();

  auto one = examine(backing, 1, 1, max_stored(1024), buffer, none);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->stamp.digest, Digest::of(sound));
  EXPECT_EQ(one->stamp.bytes, sound.size());
  ASSERT_TRUE(one->stored);
  EXPECT_TRUE(std::ranges::equal(*one->stored, sound));
  // The digest and the bytes kept for decoding came from a single fetch.
  EXPECT_EQ(backing.gets, 1);
  Inflater inflater;
  // Works on the bytes examine kept and takes no backing, so the document is surely the one that
  // was stamped.
  auto document = decode(1, *one->stored, inflater);
  ASSERT_TRUE(document);
  EXPECT_EQ(document->title().name, "once");
  EXPECT_EQ(document->rev(), 1u);

  for (const Rev rev : {2, 3}) {
    SCOPED_TRACE(rev);
    // The most that may be kept is one byte less than the file. Rev 2 shows that from its size,
    // rev 3 only while it is read; both must still be stamped over every byte.
    auto over = examine(backing, rev, 1, large.size() - 1, buffer, none);
    ASSERT_TRUE(over);
    EXPECT_EQ(over->stamp.digest, Digest::of(large));
    EXPECT_EQ(over->stamp.bytes, large.size());
    EXPECT_FALSE(over->stored);
  }
  // Grown, but still within what may be held: held whole.
  auto grown = examine(backing, 3, 1, large.size(), buffer, none);
  ASSERT_TRUE(grown && grown->stored);
  EXPECT_TRUE(std::ranges::equal(*grown->stored, large));

  // Rev 0 is stamped as empty input, even with nothing allowed to be kept.
  auto zero = examine(backing, 0, 1, 0, buffer, none);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->stamp.digest, Digest::of(loomstave_doc::ByteView{}));
  EXPECT_EQ(examine(backing, 4, 1, 1024, buffer, none).error().display(),
            "rev 4's copy could not be read: Permission denied");
  EXPECT_EQ(examine(backing, 5, 1, 1024, buffer, none).error().display(),
            "rev 5 was never written to /c/revs/000005.json.gz");
}

TEST(Read, RevWrittenByTheGzipTool) {
  const std::string doc = R"({"version":3,"name":"board","blocks":{"b1":{"title":{"name":"CPU"}}}})";
  FakeBacking backing;
  // Packed by the test support and not by pack, so read cannot lean on choices that pack alone
  // makes.
  backing.revs[9] = bytes_of(ContainerBuilder::gzip(doc));
  auto read_back = read(backing, 9);
  ASSERT_TRUE(read_back) << read_back.error().display();
  EXPECT_EQ(read_back->title().name, "board");
  EXPECT_EQ(read_back->content().blocks.size(), 1u);
}

// An artwork source over a map, counting how often it is asked for names.
class FakeArtwork final : public loomstave_store::AssetSource {
 public:
  // Keyed by the hex of the address. Payloads are not checked against their key, so a test can put
  // the wrong bytes under an address.
  std::map<std::string, Bytes> svg;
  mutable int names_asked = 0;
  std::string names(const loomstave_store::assets::AssetHash& hash) const override {
    ++names_asked;
    return "/c/assets/" + hash.display();
  }
  loomstave_store::IoResult<loomstave_store::assets::Found> find(
      const loomstave_store::assets::AssetHash& hash) const override {
    auto it = svg.find(hash.display());
    if (it == svg.end()) return std::unexpected(IoError::not_found());
    return loomstave_store::assets::Found{loomstave_doc::Asset::Format::Svg, it->second};
  }
};

TEST(Attached, PlacementTexts) {
  const std::string art = "<svg/>";
  const std::string hash = ContainerBuilder::blake3_hex(art);
  const std::string doc = fmt::format(R"({{"version":3,"images":{{"i1":{{"asset":"{}"}}}}}})", hash);
  // Parses the document anew for each call, so no attempt sees what an earlier one attached.
  auto document = [&] { return *loomstave_doc::read_document(doc); };

  FakeArtwork artwork;
  auto missing = attached(document(), artwork);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), fmt::format("the document places artwork the container no longer holds: "
                                                   "/c/assets/{} (entity not found)",
                                                   hash));

  // One added space leaves the drawing the same but changes its hash, and the hash alone decides.
  artwork.svg[hash] = bytes_of("<svg />");
  auto replaced = attached(document(), artwork);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().display(),
            fmt::format("the document places artwork addressed as {}, but /c/assets/{} holds bytes that hash to {} "
                        "\u2014 the payload has been replaced",
                        hash, hash, ContainerBuilder::blake3_hex("<svg />")));

  artwork.svg[hash] = bytes_of(art);
  // The failures above asked for names to build their texts, so the count starts again here.
  artwork.names_asked = 0;
  auto whole = attached(document(), artwork);
  ASSERT_TRUE(whole);
  ASSERT_EQ(whole->assets().size(), 1u);
  // The name is needed only to word a fault, so attaching sound artwork must not ask for it.
  EXPECT_EQ(artwork.names_asked, 0);
}

}  // namespace
