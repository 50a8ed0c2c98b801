/*
 * Feeds JSON texts to read_document and checks either the document that comes back or the exact
 * fault text with its line and column. A good read is followed into the content maps, highest ids,
 * title, asset references, revision and stamp. The asset tests then fill in missing artwork
 * through a callback. The last tests look at the shared records beneath: what keeps them alive,
 * what a failed read leaves behind, and how reading and releasing on several threads at once
 * behaves.
 */
#include "doc/document.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/document_gen.hpp"

namespace {

using namespace loomstave_doc;  // NOLINT: test file

// A text that reads without fault gives the marker (read), so a row that expects an error fails as
// a plain mismatch, and the recursion test can ask for success through the same call.
std::string error_of(std::string_view json) {
  auto d = read_document(json);
  return d ? std::string("(read)") : d.error().display();
}

// One byte repeated through the hash, so two hashes sort as their fills do: hash_of(0x05) comes
// before hash_of(0x11).
Hash<AssetKind> hash_of(std::uint8_t fill) {
  Hash<AssetKind> h;
  h.bytes.fill(fill);
  return h;
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(Document, SmallestAndEmpty) {
  auto d = read_document(R"({"version":3})");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->version(), 3u);
  EXPECT_EQ(d->title().name, "");
  EXPECT_EQ(d->title().top.number(), 0u);
  EXPECT_TRUE(d->content().blocks.empty());
  EXPECT_EQ(d->highest(), HighestIds{});
  EXPECT_EQ(d->rev(), 0u);

  const Document empty = Document::empty();
  EXPECT_EQ(empty.version(), FORMAT_VERSION);
  EXPECT_TRUE(empty.content().assets.empty());
  EXPECT_TRUE(empty.referenced_assets().empty());
  EXPECT_NE(empty.stamp(), d->stamp());

  // Versions 0 to 3 are all read and kept; white space may follow.
  for (std::uint32_t v = 0; v <= 3; ++v) {
    auto doc = read_document(" {\"version\": " + std::to_string(v) + "}\n\r\n\t ");
    ASSERT_TRUE(doc.has_value()) << v;
    EXPECT_EQ(doc->version(), v);
  }
}

TEST(Document, ExampleBoard) {
  auto d = read_document(
      R"({"version":3,"name":"board","top":"b1","blocks":{"b1":{"rect":{"top_left":{"x":0,"y":0},"size":{"w":10,"h":6}},"title":{"name":"CPU"}}},"pins":{"p1":{"owner":"b1","name":"clk","slot":{"side":"West","offset":2},"dir":"Input"}}})");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(d->title().name, "board");
  EXPECT_EQ(d->title().top.number(), 1u);
  ASSERT_EQ(d->content().blocks.size(), 1u);
  // find yields a pointer to the map's shared pointer, hence two dereferences: the first reaches
  // the holder, the second the record.
  const Block& cpu = **d->content().blocks.find(Id<BlockKind>(1));
  EXPECT_EQ(cpu.rect.size, (GridSize{10, 6}));
  EXPECT_EQ(cpu.title.name, "CPU");
  const Pin& clk = **d->content().pins.find(Id<PinKind>(1));
  EXPECT_EQ(clk.owner.number(), 1u);
  EXPECT_EQ(clk.slot, (PinSlot{PinSide::West, 2}));
  EXPECT_TRUE(d->referenced_assets().empty());
}

TEST(Document, Errors) {
  struct Case {
    std::string json;
    std::string error;
  };
  // Faults in syntax, version or entities are reported where they are met, a missing version at
  // the closing brace. A title fault is held back until that brace, so a later entity fault wins
  // over it: with name 1 in front and the variant Up in a pin, Up at column 46 is reported. In the
  // row with top [] and name given twice, column 40 is the final brace, and top is the one named.
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "missing field `version` at line 1 column 2"},
      {"{\"name\":\"x\",\n \"blocks\":{}\n}", "missing field `version` at line 3 column 1"},
      {"[]", "invalid type: sequence, expected struct Content at line 1 column 1"},
      {"[3]", "invalid type: sequence, expected struct Content at line 1 column 1"},
      {"3", "invalid type: integer `3`, expected struct Content at line 1 column 1"},
      // The version rule fires as soon as the version is read, before any later fault.
      {R"({"version":4,"blocks":{"b1":{"rect":[[[)",
       "document format version 4 is newer than this build reads (up to 3) at line 1 column 12"},
      {R"({"version":4294967295} trailing)",
       "document format version 4294967295 is newer than this build reads (up to 3) at line 1 column 21"},
      // ...but not before a fault earlier in the text.
      {R"({"blocks":{"q1":{}},"version":4})", "\"q1\" does not name a block id at line 1 column 15"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 13"},
      {R"({"version":"3"})", "invalid type: string \"3\", expected u32 at line 1 column 12"},
      {R"({"version":3.0})", "invalid type: floating point `3.0`, expected u32 at line 1 column 12"},
      {R"({"version":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 21"},
      {R"({"version":3} x)", "trailing characters at line 1 column 15"},
      {R"({"version":3}{})", "trailing characters at line 1 column 14"},
      {R"({"version":3,"version":3})", "duplicate field `version` at line 1 column 22"},
      {R"({"version":3,"pins":{},"pins":{}})", "duplicate field `pins` at line 1 column 29"},
      {R"({"version":3,"assets":{},"assets":[]})", "duplicate field `assets` at line 1 column 33"},
      {R"({"version":3,"blocks":[]})", "invalid type: sequence, expected a map at line 1 column 23"},
      {R"({"version":3,"pins":{"b3":{}}})", "\"b3\" does not name a pin id at line 1 column 25"},
      {R"({"version":3,"assets":{"00":{}}})", "expected 64 hex bytes, received 2 at line 1 column 27"},
      {R"({"version":3,"texts":{"t1":{"pos":[0,-1048577]}}})",
       "coordinate -1048577 is outside the document extent (±1048576) at line 1 column 46"},
      // Unknown top-level values are validated although ignored.
      {R"({"version":3,"comment":[1,2,}]})", "expected value at line 1 column 29"},
      // Title-block rules: checked after the object, reported at its closing brace.
      {R"({"name":"a","version":3,"name":"b"})", "duplicate field `name` at line 1 column 35"},
      {R"({"top":"b1","top":"b1","version":3})", "duplicate field `top` at line 1 column 35"},
      {R"({"version":3,"name":5})", "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"version":3,"name":{"a":1}} )", "invalid type: map, expected a string at line 1 column 28"},
      {R"({"version":3,"name":null})", "invalid type: null, expected a string at line 1 column 25"},
      {R"({"version":3,"top":"p1"})", "\"p1\" does not name a block id at line 1 column 24"},
      {R"({"version":3,"top":7})",
       "invalid type: integer `7`, expected a block id, spelled \"b7\" at line 1 column 21"},
      // The first broken title rule, in key order, is the one reported.
      {R"({"version":3,"top":[],"name":1,"name":2})",
       "invalid type: sequence, expected a block id, spelled \"b7\" at line 1 column 40"},
      // A missing version comes before the title block.
      {R"({"name":1})", "missing field `version` at line 1 column 10"},
      // Faults inside the object still win over the title rules.
      {R"({"name":1,"version":3,"pins":{"p1":{"dir":"Up"}}})",
       "unknown variant `Up`, expected one of `Input`, `InOut`, `Output` at line 1 column 46"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.json), c.error) << c.json;
}

TEST(Document, RecursionLimit) {
  // The top-level object is level 1: an unknown key may hold 126 nested arrays.
  EXPECT_EQ(error_of(R"({"version":3,"deep":)" + nested_arrays(126) + "}"), "(read)");
  // The object is one level, so 127 arrays reach level 128, one more than the 127 accepted above.
  // The text before the brackets is 20 characters long and the 127th bracket goes too deep: 20 +
  // 127 = column 147.
  EXPECT_EQ(error_of(R"({"version":3,"deep":)" + nested_arrays(127) + "}"),
            "recursion limit exceeded at line 1 column 147");
  // Inside an entity too: map, block, rect, corner are levels 2 to 5.
  auto ok = read_document(R"({"version":3,"blocks":{"b1":{"rect":{"top_left":{"x":1}}}}})");
  EXPECT_TRUE(ok.has_value());
}

TEST(Document, MapsAndHighestIds) {
  // Keys come out of order and one is repeated, to exercise sorting and replacement. The highest
  // ids differ between the kinds that have entries, so a maximum stored under the wrong kind
  // shows.
  auto d = read_document(R"({"version":3,"blocks":{"b7":{},"b2":{"locked":true}},
    "pins":{"p3":{"name":"first"},"p1":{},"p3":{"name":"second"}},
    "routes":{"r4":{}},"route_labels":{"x9":{}},"texts":{"t0":{}},"areas":{"a12":{}},"images":{},
    "comment":"ignored","name":"n","top":"b7"})");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  const auto& blocks = d->content().blocks.entries();
  ASSERT_EQ(blocks.size(), 2u);
  // Entries are in ascending id order, not that of the text: b7 was written first and still comes
  // second.
  EXPECT_EQ(blocks[0].first.number(), 2u);
  EXPECT_TRUE(blocks[0].second->locked);
  EXPECT_EQ(blocks[1].first.number(), 7u);
  // A repeated key keeps the later entity.
  ASSERT_EQ(d->content().pins.size(), 2u);
  EXPECT_EQ((*d->content().pins.find(Id<PinKind>(3)))->name, "second");
  // The order is blocks, pins, routes, route labels, texts, areas, images. The 0 for texts comes
  // from the id t0, the 0 for images from an empty map: a highest id of 0 does not tell the two
  // apart.
  EXPECT_EQ(d->highest(), (HighestIds{7, 3, 4, 9, 0, 12, 0}));
  EXPECT_EQ(d->title().top.number(), 7u);
}

TEST(Document, ReferencedAssets) {
  const Hash<AssetKind> h = hash_of(0x11);
  const Hash<AssetKind> g = hash_of(0x05);
  const std::string zero(64, '0');
  // h stands in an icon and in an image, yet is expected once; g is written after h and expected
  // before it, as the list is sorted and free of duplicates.
  auto d = read_document(R"({"version":3,"blocks":{"b1":{"icon":{"asset":")" + zero + R"("}},"b2":{"icon":{"asset":")" +
                         h.display() + R"("}}},"images":{"i1":{"asset":")" + h.display() + R"("},"i2":{"asset":")" +
                         g.display() + R"("},"i3":{"asset":")" + zero + R"("}}})");
  ASSERT_TRUE(d.has_value()) << d.error().display();
  // A zero icon hash means no icon; a zero image hash is still a reference.
  EXPECT_EQ(d->referenced_assets(), (std::vector<Hash<AssetKind>>{Hash<AssetKind>{}, g, h}));

  // Above, the zero hash stood in an icon and an image at once. Here just the icon has it, by
  // default, and the list holds h alone, so the zero entry above came from the image.
  auto only_zero_icon =
      read_document(R"({"version":3,"blocks":{"b1":{}},"images":{"i1":{"asset":")" + h.display() + R"("}}})");
  ASSERT_TRUE(only_zero_icon.has_value());
  EXPECT_EQ(only_zero_icon->referenced_assets(), (std::vector<Hash<AssetKind>>{h}));
}

// Copies the text into bytes of its own. Two calls give different pointers, so the comparisons
// below need assets to compare by content.
Asset svg(std::string_view text) {
  return Asset{Asset::Format::Svg, std::make_shared<const Bytes>(text.begin(), text.end())};
}

TEST(Document, AttachAssets) {
  // The images name c, a, b in that order, so fetching in the order of the text would ask for c
  // first.
  const Hash<AssetKind> a = hash_of(1), b = hash_of(2), c = hash_of(3);
  // a is embedded (with bytes that do not match its hash: never checked).
  const std::string json = R"({"version":3,"assets":{")" + a.display() +
                           R"(":{"svg":"<svg/>"}},"images":{"i1":{"asset":")" + c.display() + R"("},"i2":{"asset":")" +
                           a.display() + R"("},"i3":{"asset":")" + b.display() + R"("}}})";
  {
    auto d = read_document(json);
    ASSERT_TRUE(d.has_value()) << d.error().display();
    std::vector<Hash<AssetKind>> asked;
    auto fetch = [&](const Hash<AssetKind>& h) -> std::expected<Asset, std::string> {
      asked.push_back(h);
      return svg(h.display());
    };
    auto attached = d->attach_assets(fetch);
    ASSERT_TRUE(attached.has_value());
    EXPECT_EQ(asked, (std::vector<Hash<AssetKind>>{b, c}));  // ascending; a not fetched
    ASSERT_EQ(d->assets().size(), 3u);
    EXPECT_EQ(*d->assets().find(a), svg("<svg/>"));
    EXPECT_EQ(*d->assets().find(c), svg(c.display()));
    EXPECT_EQ(d->assets().entries()[1].first, b);  // kept in hash order
  }
  {
    auto d = read_document(json);
    ASSERT_TRUE(d.has_value());
    std::vector<Hash<AssetKind>> asked;
    // The return type has to be written out: the two return statements have different types, from
    // which a lambda cannot deduce one.
    auto fetch = [&](const Hash<AssetKind>& h) -> std::expected<Asset, std::string> {
      asked.push_back(h);
      if (h == b) return std::unexpected(std::string("missing b"));
      return svg("x");
    };
    auto attached = d->attach_assets(fetch);
    ASSERT_FALSE(attached.has_value());
    // The callback's own error text comes back unchanged.
    EXPECT_EQ(attached.error(), "missing b");
    EXPECT_EQ(asked, (std::vector<Hash<AssetKind>>{b}));  // stops at the first failure
    EXPECT_FALSE(d->assets().contains(c));
  }
}

TEST(Document, StampsAndRev) {
  auto a = read_document(R"({"version":3})");
  auto b = read_document(R"({"version":3})");
  ASSERT_TRUE(a && b);
  // Same text, different stamps: a stamp identifies one reading and cannot stand for equality of
  // content.
  EXPECT_NE(a->stamp(), b->stamp());
  a->set_rev(12);
  EXPECT_EQ(a->rev(), 12u);
}

TEST(Document, GeneratedBoardReadsWhole) {
  loomstave_test::DocumentShape shape;
  shape.entities = 700;
  shape.seed = 7;
  // The generator returns the text together with what it put in: counts and highest ids per kind,
  // and the embedded artwork. The arrays below must list the seven kinds in its order, as they are
  // compared position by position.
  const auto generated = loomstave_test::generate_document(shape);
  auto d = read_document(generated.json);
  ASSERT_TRUE(d.has_value()) << d.error().display();
  const auto& c = d->content();
  const std::array<std::size_t, 7> sizes = {c.blocks.size(), c.pins.size(),  c.routes.size(), c.route_labels.size(),
                                            c.texts.size(),  c.areas.size(), c.images.size()};
  EXPECT_EQ(sizes, generated.counts);
  const HighestIds& h = d->highest();
  EXPECT_EQ((std::array<std::uint32_t, 7>{h.blocks, h.pins, h.routes, h.route_labels, h.texts, h.areas, h.images}),
            generated.highest);
  std::vector<Hash<AssetKind>> placed;
  for (const auto& art : generated.artwork) {
    placed.push_back(art.hash);
    const Asset* embedded = c.assets.find(art.hash);
    ASSERT_NE(embedded, nullptr);
    EXPECT_EQ(*embedded, art.asset);
  }
  // This needs the generator to list its artwork in ascending hash order without repeats, and to
  // place each piece in some block or image.
  EXPECT_EQ(d->referenced_assets(), placed);
  // The space after the three escaped bytes matters: a hex escape takes in whatever hex digits
  // follow it.
  EXPECT_EQ(d->title().name, "Main board \xe2\x80\x94 rev B");
}

// Every entity of two contents, compared by value in map order.
bool same_entities(const Content& a, const Content& b) {
  // Generic, since the maps hold different record types. Walking by index is enough because
  // entries are sorted by id. Records are dereferenced, as separate reads give different pointers
  // for equal records.
  const auto same = [](const auto& x, const auto& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      const auto& [xid, xrec] = x.entries()[i];
      const auto& [yid, yrec] = y.entries()[i];
      if (xid != yid || !(*xrec == *yrec)) return false;
    }
    return true;
  };
  // Stamp and revision are not compared, so two readings of one text count as the same.
  return same(a.blocks, b.blocks) && same(a.pins, b.pins) && same(a.routes, b.routes) &&
         same(a.route_labels, b.route_labels) && same(a.texts, b.texts) && same(a.areas, b.areas) &&
         same(a.images, b.images) && a.assets.entries() == b.assets.entries() && a.title.name == b.title.name &&
         a.title.top == b.title.top && a.version == b.version;
}

TEST(Document, RecordsLiveAsLongAsTheirLastHolder) {
  // Names longer than a short-string buffer, so a record freed too early
  // shows under ASan.
  const std::string long_name(64, 'n');
  // Declared outside the inner block to outlive both documents: the pin is taken from the
  // original, the route from its copy.
  std::shared_ptr<const Pin> kept;
  std::shared_ptr<const Route> route;
  {
    auto d = read_document(R"({"version":3,"pins":{"p1":{"name":")" + long_name + R"("},"p2":{"name":"b"}},
      "routes":{"r1":{"name":")" +
                           long_name + R"(","waypoints":[{"pos":[1,2]},{"pos":[3,4],"locked":true}]}}})");
    ASSERT_TRUE(d.has_value()) << d.error().display();
    const Document copy = *d;  // copies share the records
    // get() compares addresses; a copy that cloned its records would still pass a comparison by
    // value.
    EXPECT_EQ(copy.content().pins.find(Id<PinKind>(1))->get(), d->content().pins.find(Id<PinKind>(1))->get());
    kept = *d->content().pins.find(Id<PinKind>(1));
    route = *copy.content().routes.find(Id<RouteKind>(1));
  }
  EXPECT_EQ(kept->name, long_name);
  EXPECT_EQ(route->name, long_name);
  ASSERT_EQ(route->waypoints.size(), 2u);
  EXPECT_TRUE(route->waypoints[1].locked);
  // Dropping the pin first shows that the route does not depend on it, though both came from one
  // reading.
  kept.reset();
  EXPECT_EQ(route->waypoints[0].pos, (GridPoint{1, 2}));
}

TEST(Document, AFailedReadReleasesWhatItHadRead) {
  // Records with heap-held texts read before the fault, in several maps: the
  // leak checker of the sanitizer build sees anything not released.
  std::string json = R"({"version":3,"blocks":{"b1":{"title":{"name":")" + std::string(40, 't') + R"("}}},"pins":{)";
  // Each good pin leaves a trailing comma, so the faulty p301 can be appended as it is.
  for (int i = 1; i <= 300; ++i) json += "\"p" + std::to_string(i) + "\":{\"name\":\"" + std::string(30, 'p') + "\"},";
  json += R"("p301":{"dir":"Up"}}})";
  // Three braces follow the closing quote of Up, which puts that quote at column size - 3.
  EXPECT_EQ(error_of(json), "unknown variant `Up`, expected one of `Input`, `InOut`, `Output` at line 1 column " +
                                std::to_string(json.size() - 3));
}

TEST(Document, ReadOnManyThreadsAtOnce) {
  // Several documents built at once, each compared with the same text read on
  // one thread; some are handed to another thread to be released there.
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::vector<std::string> texts;
  std::vector<Document> expected;
  for (int t = 0; t < kThreads; ++t) {
    loomstave_test::DocumentShape shape;
    shape.entities = 500;
    // Threads 0, 3 and 6 get seed 0, threads 1, 4 and 7 seed 1, threads 2 and 5 seed 2.
    shape.seed = static_cast<std::uint64_t>(t % 3);  // some threads share a text
    texts.push_back(loomstave_test::generate_document(shape).json);
    auto d = read_document(texts.back());
    ASSERT_TRUE(d.has_value()) << d.error().display();
    expected.push_back(std::move(*d));
  }
  // Sized before the threads start, so a push changes one inner list and the outer vector stays
  // put. Thread t pushes to list t + 1 alone, and thread 7 to list 0. With one writer per list,
  // and one counter per thread in matches, no lock is needed.
  std::vector<std::vector<Document>> handed(kThreads);
  std::vector<int> matches(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the thread runs; the rest is shared
    // by reference and must outlive the joins.
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto d = read_document(texts[static_cast<std::size_t>(t)]);
        // The comparison must precede the move below, which gives the content away. A failed read
        // or a mismatch leaves the count short, and the main thread reports it after the joins.
        if (d && same_entities(d->content(), expected[static_cast<std::size_t>(t)].content())) ++matches[t];
        // Rounds 0 and 2 hand the document to the next thread's list; those of rounds 1 and 3 are
        // released here, on the thread that built them.
        if (d && round % 2 == 0) handed[static_cast<std::size_t>((t + 1) % kThreads)].push_back(std::move(*d));
      }
    });
  }
  // Counters and lists may be read only after the joins, as the threads write to them until then.
  for (auto& thread : threads) thread.join();
  threads.clear();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(matches[static_cast<std::size_t>(t)], kRounds) << t;
  // Documents built at once have stamps of their own.
  std::vector<DocStamp> stamps;
  for (const auto& list : handed)
    for (const auto& d : list) stamps.push_back(d.stamp());
  EXPECT_EQ(stamps.size(), static_cast<std::size_t>(kThreads * kRounds / 2));
  // adjacent_find compares neighbours only, so equal stamps have to be brought together by sorting
  // first.
  std::sort(stamps.begin(), stamps.end());
  EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());
  // Released on threads other than those that built them.
  for (int t = 0; t < kThreads; ++t) {
    // List t was filled by a thread of the first group that has since ended, so its documents are
    // released on a new thread while other threads may be releasing theirs.
    threads.emplace_back([&handed, t] { handed[static_cast<std::size_t>(t)].clear(); });
  }
  for (auto& thread : threads) thread.join();
  for (const auto& list : handed) EXPECT_TRUE(list.empty());
}

}  // namespace
