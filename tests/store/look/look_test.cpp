// The engine of show and diff: how a rev is named, which rev a name stands
// for at the end of the history, which rev was visible before another, and
// the proof of a rev (stamp, content, document, artwork) before anything of it
// is shown. Each case runs on the directory and the memory backends; the
// fault texts are verify's, and verify on the same container is their oracle.
#include "store/look/look.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "store/storage/native.hpp"
#include "store/verify/verify.hpp"
#include "support/backends.hpp"
#include "support/container_builder.hpp"
#include "support/run.hpp"

namespace {

namespace dump = loomstave_store::dump;
using dump::Copy;
using dump::Look;
using dump::LookFault;
using dump::RevName;
using loomstave_test::ArtFormat;
using loomstave_test::Backend;
using loomstave_test::ContainerBuilder;
using loomstave_test::Packing;
using loomstave_test::TempDir;
using Kind = RevName::Kind;
using Rev = loomstave_doc::Rev;

// The largest number a Rev can hold. A number too long for a Rev is read as this one, and
// resolved() returns it after a failure, so a comparison with a real rev such as 4 still fails.
constexpr Rev kMost = std::numeric_limits<Rev>::max();

// Builds a document of one line with no line feed at its end. The doubled braces are fmt's escape
// for single ones, and the name is pasted in unescaped, so it must hold no quote or backslash.
std::string named(std::string_view name) { return fmt::format(R"({{"version":3,"name":"{}"}})", name); }

// The image is placed by hash alone, with no "assets" member to embed it, so proving a rev with
// this document depends on the artwork file under the container's assets directory.
std::string image_document(const std::string& hash) {
  return fmt::format(R"({{"version":3,"blocks":{{"b1":{{}}}},"images":{{"i1":{{"owner":"b1","asset":"{}"}}}}}})", hash);
}

// The view borrows the bytes it is given: whatever owns them, such as a proven rev, has to outlive
// every use of the result.
std::string_view text_of(loomstave_doc::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

TEST(RevName, ReadsNumbersKeywordsAndTags) {
  struct Case {
    std::string text;
    Kind kind;
    Rev number;
    std::string tag;
  };
  const std::vector<Case> cases = {
      {"14", Kind::Number, 14, ""},
      {"r14", Kind::Number, 14, ""},
      {"0", Kind::Number, 0, ""},
      {"r0", Kind::Number, 0, ""},
      {"007", Kind::Number, 7, ""},
      {"18446744073709551615", Kind::Number, kMost, ""},
      // Past the largest rev: saturated, so that no history reaches it.
      {"18446744073709551616", Kind::Number, kMost, ""},
      {"r99999999999999999999999999", Kind::Number, kMost, ""},
      {"latest", Kind::Latest, 0, ""},
      {"current", Kind::Current, 0, ""},
      // Anything else names a tag, trimmed as stored tags are.
      {"release", Kind::Tag, 0, "release"},
      {"  v1.0\t", Kind::Tag, 0, "v1.0"},
      {"r", Kind::Tag, 0, "r"},
      {"R14", Kind::Tag, 0, "R14"},
      {"r14x", Kind::Tag, 0, "r14x"},
      {"rr14", Kind::Tag, 0, "rr14"},
      {"-1", Kind::Tag, 0, "-1"},
      {"+3", Kind::Tag, 0, "+3"},
      {"1e3", Kind::Tag, 0, "1e3"},
      {"Latest", Kind::Tag, 0, "Latest"},
      {"current ", Kind::Tag, 0, "current"},
      // tag: makes a tag of any name, keywords and numbers too.
      {"tag:7", Kind::Tag, 0, "7"},
      {"tag:latest", Kind::Tag, 0, "latest"},
      {"tag:current", Kind::Tag, 0, "current"},
      {"tag: r2 ", Kind::Tag, 0, "r2"},
      {"tag:tag:x", Kind::Tag, 0, "tag:x"},
      {"tag:", Kind::Tag, 0, ""},
      {"Tag:x", Kind::Tag, 0, "Tag:x"},
  };
  // Each name is checked for its kind, the text it was written as, and the part that was read from
  // it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const RevName name = RevName::parse(c.text);
    EXPECT_EQ(name.kind, c.kind);
    // The written text stays untrimmed: "  v1.0\t" keeps its blanks here although its tag is
    // "v1.0". Fault texts quote this form for a number, which matters once the number has been
    // saturated.
    EXPECT_EQ(name.written, c.text);
    if (c.kind == Kind::Number) {
      // Only a Number row states a meaningful number; the zeros in the keyword and tag rows are
      // fillers and are not compared.
      EXPECT_EQ(name.number, c.number);
    }
    EXPECT_EQ(name.tag, c.tag);
  }
}

// A container built on disk, looked into through either backend.
struct Fixture {
  // Declared before the builder because the builder's initializer takes its path from it; members
  // are initialized in the order they are declared.
  TempDir dir;
  ContainerBuilder b{dir / "board.lsv"};
  [[nodiscard]] std::string root() const { return dir / "board.lsv"; }
  // Path of a rev's file for one packing, gzip unless told otherwise. Rev 2 can have a gzip and a
  // zstd file side by side, so tests that spoil or compare a copy must name the right one.
  [[nodiscard]] std::string rev_path(Rev rev, Packing packing = Packing::Gzip) const {
    return root() + "/" + ContainerBuilder::rev_entry(rev, packing);
  }
  // Writes the manifest and runs `check` on the look over each backend.
  void each(const std::function<void(Look&)>& check) {
    // Cases spoil rev files and artwork before they call each(), so the faults they expect rely on
    // this write leaving those files as they are.
    b.write();
    for (const Backend backend : {Backend::Disk, Backend::Memory}) {
      SCOPED_TRACE(loomstave_test::backend_name(backend));
      // Named before the look so that it is destroyed after it, and made anew for each backend so
      // that the second run does not start from the first one's storage object.
      const loomstave_test::Over over(backend, root());
      auto look = Look::open(over.storage());
      // A failed open leaves each() at once, so the check never gets a missing look. An ASSERT
      // inside the check leaves only the check, and the next backend still runs.
      ASSERT_TRUE(look) << look.error().display();
      check(*look);
    }
  }
  // The report verify gives for the container, on disk: the oracle of the
  // fault texts.
  std::string verify_message() {
    b.write();
    auto listing = dump::verify(loomstave_store::AnyStorage(loomstave_store::Native(root())));
    // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
    // function that returns a string. The next line therefore has to guard the dereference itself.
    EXPECT_TRUE(listing) << listing.error().display();
    if (!listing || !listing->report) return "<no report>";
    return listing->report->message;
  }
};

// Parses and resolves a name that should stand for a rev. A refusal is recorded as a failure with
// its fault text, and the caller gets kMost instead of an empty result to dereference.
Rev resolved(const Look& look, std::string_view text) {
  auto rev = look.resolve(RevName::parse(text));
  EXPECT_TRUE(rev) << text << ": " << rev.error().display();
  return rev ? *rev : kMost;
}

// The counterpart of resolved(): gives the fault text of a name that must not resolve. If it does
// resolve, the failure is recorded and the empty string returned matches no expected fault.
std::string refused(const Look& look, std::string_view text) {
  auto rev = look.resolve(RevName::parse(text));
  EXPECT_FALSE(rev) << text << " resolved to " << *rev;
  return rev ? std::string() : rev.error().display();
}

TEST(LookResolve, NumbersKeywordsAndTheTrail) {
  struct Case {
    const char* what;
    std::function<void(ContainerBuilder&)> history;
    Rev latest;
    Rev current;
  };
  // latest counts undos and redos as revs of their own, while current is the rev whose state they
  // lead to. In "two undos", r3 undoes r2 and leaves r1, then r4 undoes r1 and leaves the empty
  // rev 0, hence 4 and 0.
  const std::vector<Case> cases = {
      {"no rows", [](ContainerBuilder&) {}, 0, 0},
      {"edits", [](ContainerBuilder& b) { b.edit().edit().edit(); }, 3, 3},
      {"an undo", [](ContainerBuilder& b) { b.edit().edit().edit().undo(3); }, 4, 2},
      {"undo then redo", [](ContainerBuilder& b) { b.edit().edit().edit().undo(3).redo(4); }, 5, 3},
      {"two undos", [](ContainerBuilder& b) { b.edit().edit().undo(2).undo(1); }, 4, 0},
      {"an edit after an undo", [](ContainerBuilder& b) { b.edit().edit().undo(2).edit(); }, 4, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    c.history(f.b);
    f.each([&](Look& look) {
      EXPECT_EQ(look.latest(), c.latest);
      EXPECT_EQ(resolved(look, "latest"), c.latest);
      EXPECT_EQ(resolved(look, "current"), c.current);
      // Rev 0 is the state before any row, so it resolves in every history, even in the one
      // without rows.
      EXPECT_EQ(resolved(look, "0"), 0u);
      EXPECT_EQ(resolved(look, fmt::format("r{}", c.latest)), c.latest);
      // One past the newest rev is the nearest number that must be refused. With no rows that is
      // rev 1, and the message says the newest is r0.
      EXPECT_EQ(refused(look, fmt::format("{}", c.latest + 1)),
                fmt::format("the history has no rev {}: its newest is r{} (loomstave log lists every rev)",
                            c.latest + 1, c.latest));
    });
  }
}

TEST(LookResolve, TagsAtTheEndOfTheHistory) {
  Fixture f;
  f.b.edit().edit().edit().edit();
  f.b.tag(1, "both").tag(3, "both");  // the newest rev carrying it wins
  // A tag taken off one rev and put on another follows the move: after these three rows only rev 4
  // carries "moved".
  f.b.tag(2, "moved").untag(2, "moved").tag(4, "moved");
  f.b.tag(2, "gone").untag(2, "gone");
  // Both revs carry "dropped" until it is taken off rev 4; the name then falls back to rev 1, so
  // removing a tag from one rev must not remove it from the others.
  f.b.tag(4, "dropped").tag(1, "dropped").untag(4, "dropped");
  // Three tags that collide with a number and the two keywords, and one stored with blanks around
  // it to show that trimming applies to the row's tag as well as to the name asked for.
  f.b.tag(1, "7").tag(2, "latest").tag(3, "current").tag(2, " spaced ");
  f.each([](Look& look) {
    EXPECT_EQ(resolved(look, "both"), 3u);
    EXPECT_EQ(resolved(look, "tag:both"), 3u);
    EXPECT_EQ(resolved(look, "moved"), 4u);
    EXPECT_EQ(resolved(look, "dropped"), 1u);
    EXPECT_EQ(resolved(look, "spaced"), 2u);
    EXPECT_EQ(resolved(look, "tag: spaced"), 2u);
    // A tag named like a number or a keyword is reached through tag:.
    EXPECT_EQ(resolved(look, "tag:7"), 1u);
    EXPECT_EQ(resolved(look, "tag:latest"), 2u);
    EXPECT_EQ(resolved(look, "tag:current"), 3u);
    // The tags "latest" and "current" sit on revs 2 and 3, yet the bare words keep their keyword
    // meaning and give 4.
    EXPECT_EQ(resolved(look, "latest"), 4u);
    EXPECT_EQ(resolved(look, "current"), 4u);
    // Rev 1 carries a tag "7", but a bare number is never retried as a tag: with four revs it is
    // simply out of range.
    EXPECT_EQ(refused(look, "7"), "the history has no rev 7: its newest is r4 (loomstave log lists every rev)");
    // The number was saturated when it was parsed, so the message has to quote the name as written
    // to show the digits that were asked for.
    EXPECT_EQ(refused(look, "r99999999999999999999999"),
              "the history has no rev r99999999999999999999999: its newest is r4 (loomstave log lists every rev)");
    // A removed tag, the same one with its prefix, an unknown one, one that differs in case, and
    // the empty tag. The fault quotes the parsed tag, so "tag:gone" is reported as 'gone' and
    // "tag:" as ''.
    for (const char* gone : {"gone", "tag:gone", "nosuch", "Both", "tag:"}) {
      const std::string tag = RevName::parse(gone).tag;
      EXPECT_EQ(refused(look, gone),
                fmt::format("no rev carries the tag '{}' (loomstave log shows each rev's tags)", tag));
    }
    // The kinds tell the two refusals apart without reading their text: a name that no rev carries
    // and a number beyond the history.
    auto fault = look.resolve(RevName::parse("gone"));
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().kind(), "no_such_tag");
    fault = look.resolve(RevName::parse("5"));
    ASSERT_FALSE(fault);
    EXPECT_EQ(fault.error().kind(), "no_such_rev");
  });
}

TEST(LookBefore, TheStateEachCommitLeftOrWasMadeOn) {
  Fixture f;
  // r1 r2 r3 edits; r4 undoes r3 (back to 2); r5 redoes r4 (back to 3);
  // r6 undoes r5 (2 again); r7 undoes r2 (1); r8 is an edit made on r1;
  // r9 undoes r8.
  f.b.edit().edit().edit().undo(3).redo(4).undo(5).undo(2).edit().undo(8);
  f.each([](Look& look) {
    // Indexed by rev; each entry is the state that was visible just before that commit. r4 undoes
    // r3, so 3 was visible; r8 was made after r7 had gone back to 1, so its entry is 1 and not 7.
    // Rev 0 has nothing before it and gives itself.
    const std::vector<Rev> before = {0, 0, 1, 2, 3, 2, 3, 2, 1, 8};
    for (Rev rev = 0; rev < before.size(); ++rev) EXPECT_EQ(look.before(rev), before[rev]) << "rev " << rev;
    // r9 takes back r8, which was made on r1, so the history ends on the state of r1.
    EXPECT_EQ(resolved(look, "current"), 1u);
  });
}

TEST(LookProve, ReadsTheCopyTheRowNames) {
  Fixture f;
  f.b.edit({}, named("gzip"));
  f.b.edit({}, named("zstd only"), Packing::Zstd);
  // A migration stopped after the gzip copy landed and before the manifest
  // named it: the row still names the zstd copy.
  f.b.edit({}, named("migrating"), Packing::Zstd);
  // Both files unpack to the same document, so the content alone cannot show which one was read;
  // copy() and stored() below can.
  f.b.rev_file(3, named("migrating"), Packing::Gzip);
  // A stale gzip copy of another document beside the zstd copy the row names.
  f.b.edit({}, named("stale beside"), Packing::Zstd);
  // Here the wrong choice would change the content too: the gzip file is readable, but it holds
  // "other" and its bytes are not the ones the row names.
  f.b.rev_file(4, named("other"), Packing::Gzip);
  struct Expected {
    Copy copy;
    std::string content;
    std::string path;
  };
  // The position in this list is the rev. Rev 0 has no file, so its copy is None, its path is
  // empty and its content is the empty document, which ends in a line feed unlike those from
  // named().
  const std::vector<Expected> expected = {
      {Copy::None, "{\"version\":3}\n", ""},
      {Copy::Gzip, named("gzip"), f.rev_path(1)},
      {Copy::Zstd, named("zstd only"), f.rev_path(2, Packing::Zstd)},
      {Copy::Zstd, named("migrating"), f.rev_path(3, Packing::Zstd)},
      {Copy::Zstd, named("stale beside"), f.rev_path(4, Packing::Zstd)},
  };
  f.each([&](Look& look) {
    for (Rev rev = 0; rev < expected.size(); ++rev) {
      SCOPED_TRACE(rev);
      auto proven = look.prove(rev);
      ASSERT_TRUE(proven) << proven.error().display();
      EXPECT_EQ(proven->rev(), rev);
      EXPECT_EQ(proven->copy(), expected[rev].copy);
      EXPECT_EQ(text_of(proven->content()), expected[rev].content);
      // The stored bytes are compared with the packed file as it lies on disk, on the memory
      // backend as well; rev 0 has no path to read, so it is compared with nothing.
      const std::string stored = rev == 0 ? "" : loomstave_test::read_file(expected[rev].path);
      EXPECT_EQ(text_of(proven->stored()), stored);
      EXPECT_EQ(proven->document().rev(), rev);
    }
    // The older rev is asked for second on purpose: the results come back in the order of the
    // arguments, not of the revs, even with four threads.
    auto pair = look.prove_pair(2, 1, 4);
    ASSERT_TRUE(pair) << pair.error().display();
    EXPECT_EQ(text_of(pair->first.content()), named("zstd only"));
    EXPECT_EQ(text_of(pair->second.content()), named("gzip"));
  });
}

TEST(LookProve, FaultsInVerifysWords) {
  const std::string art = "<svg>art</svg>";
  // The hash is the artwork's address: it names the file in the assets directory and it is what
  // rev 3's document refers to.
  const std::string art_hash = ContainerBuilder::blake3_hex(art);
  const std::string doc = named("two");
  struct Case {
    const char* what;
    // Spoils rev 2 of a sound container of three revs (rev 2 a gzip copy
    // of `doc`, rev 3 placing the artwork); returns the fault's rev and the
    // expected message and kind.
    std::function<std::tuple<Rev, std::string, std::string>(Fixture&, const std::string& stamp)> spoil;
    // Whether verify finds the same fault: verify reads no zstd copy (a
    // container is migrated before it verifies).
    bool as_verify = true;
  };
  const std::vector<Case> cases = {
      {"a flipped byte",
       [](Fixture& f, const std::string& stamp) {
         // Flips one bit in the middle of the packed file. The stamp is compared before anything
         // is unpacked, so the fault gives the hash of the spoilt bytes and not a gzip error.
         std::string bytes = loomstave_test::read_file(f.rev_path(2));
         bytes[bytes.size() / 2] ^= 0x20;
         loomstave_test::write_file(f.rev_path(2), bytes);
         return std::tuple{
             Rev{2},
             fmt::format("rev 2's copy holds bytes that hash to {}, not {}", loomstave_test::b3sum(bytes), stamp),
             std::string("mismatched")};
       }},
      {"gone",
       [](Fixture& f, const std::string&) {
         // The result is checked because a failed unlink would leave the container sound and the
         // case would then fail for a misleading reason.
         EXPECT_EQ(::unlink(f.rev_path(2).c_str()), 0);
         return std::tuple{Rev{2}, "rev 2 was never written to " + f.rev_path(2), std::string("absent")};
       }},
      {"both copies wrong: the gzip copy is named",
       [](Fixture& f, const std::string& stamp) {
         // rev_file() hands back the hash of the bytes it wrote, which is what the message must
         // show. The zstd file written next is wrong as well, but its hash must not appear.
         const std::string gz = f.b.rev_file(2, named("not two"), Packing::Gzip);
         f.b.rev_file(2, named("nor this"), Packing::Zstd);
         return std::tuple{Rev{2}, fmt::format("rev 2's copy holds bytes that hash to {}, not {}", gz, stamp),
                           std::string("mismatched")};
       }},
      {"only a wrong zstd copy",
       [](Fixture& f, const std::string& stamp) {
         // The gzip file has to go first, or its fault would be the one reported; with it gone the
         // zstd copy is the only one left to name.
         EXPECT_EQ(::unlink(f.rev_path(2).c_str()), 0);
         const std::string zst = f.b.rev_file(2, named("not two"), Packing::Zstd);
         return std::tuple{Rev{2}, fmt::format("rev 2's copy holds bytes that hash to {}, not {}", zst, stamp),
                           std::string("mismatched")};
       },
       false},
      {"the artwork gone",
       [&](Fixture& f, const std::string&) {
         // The file carries the .svg ending, while the expected message gives its path without
         // one.
         EXPECT_EQ(::unlink((f.root() + "/assets/" + art_hash + ".svg").c_str()), 0);
         return std::tuple{Rev{3},
                           fmt::format("the document places artwork the container no longer holds: {}/assets/{} "
                                       "(entity not found)",
                                       f.root(), art_hash),
                           std::string("artwork_unreadable")};
       }},
      {"the artwork replaced",
       [&](Fixture& f, const std::string&) {
         // The file keeps its name and only its bytes change, so nothing but hashing them can
         // reveal the swap.
         loomstave_test::write_file(f.root() + "/assets/" + art_hash + ".svg", "<svg>ART</svg>");
         return std::tuple{Rev{3},
                           fmt::format("the document places artwork addressed as {}, but {}/assets/{} holds bytes "
                                       "that hash to {} \u2014 the payload has been replaced",
                                       art_hash, f.root(), art_hash, ContainerBuilder::blake3_hex("<svg>ART</svg>")),
                           std::string("artwork_replaced")};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.b.edit().edit({}, doc);
    f.b.asset(art, ArtFormat::Svg);
    f.b.edit({}, image_document(art_hash));
    // Taken before the spoiling, while the file still holds the bytes its row names; read
    // afterwards, it would be the hash of the damage.
    const std::string stamp = loomstave_test::b3sum(loomstave_test::read_file(f.rev_path(2)));
    const auto [rev, message, kind] = c.spoil(f, stamp);
    if (c.as_verify) {
      EXPECT_EQ(f.verify_message(), message);
    }
    f.each([&](Look& look) {
      auto proven = look.prove(rev);
      ASSERT_FALSE(proven);
      EXPECT_EQ(proven.error().display(), message);
      EXPECT_EQ(proven.error().kind(), kind);
      // Checked first because std::get throws when the variant holds something else, which would
      // end the test without saying which fault came back.
      ASSERT_TRUE(std::holds_alternative<LookFault::Faulty>(proven.error().v));
      EXPECT_EQ(std::get<LookFault::Faulty>(proven.error().v).finding.rev, rev);
      // The other revs are still proven.
      for (Rev other = 0; other <= 3; ++other) {
        if (other != rev) {
          EXPECT_TRUE(look.prove(other)) << other;
        }
      }
      // Of two faulty revs the first one named is the one reported.
      for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
        auto pair = look.prove_pair(rev, rev == 2 ? 3 : 2, threads);
        if (rev == 2) {
          ASSERT_FALSE(pair);
          EXPECT_EQ(pair.error().display(), message);
        }
        // Rev 1 is sound, so here the fault sits in second place. It must still fail the whole
        // pair, with the same text on one thread as on two.
        auto reversed = look.prove_pair(1, rev, threads);
        ASSERT_FALSE(reversed);
        EXPECT_EQ(reversed.error().display(), message);
      }
    });
  }
}

// Faults found once the stamp holds: the content and the document.
TEST(LookProve, ContentFaultsBehindASoundStamp) {
  const std::string doc = named("two");
  const std::string packed = ContainerBuilder::gzip(doc);
  struct Case {
    const char* what;
    std::string bytes;  // rev 2's file, which its row names
    std::string message;
    std::string kind;
  };
  // Each file is wrong at a later stage than the one before it can reach: after the first member,
  // in the gzip header, or in the unpacked document. For {"version":4} the reader stops at the 4,
  // the twelfth character, hence column 12.
  const std::vector<Case> cases = {
      {"bytes after the member", packed + "junk", "rev 2's copy has 4 bytes after its gzip stream", "trailing_bytes"},
      {"a second member", packed + ContainerBuilder::gzip("{}"),
       fmt::format("rev 2's copy holds more than one gzip member ({} bytes follow the first); a rev file is one member",
                   ContainerBuilder::gzip("{}").size()),
       "several_members"},
      {"not gzip", "plain text", "rev 2's copy could not be read: invalid gzip header", "unread"},
      {"a newer format", ContainerBuilder::gzip(R"({"version":4})"),
       "rev 2's copy is not a document this build reads: document format version 4 is newer than this build reads (up "
       "to 3) at line 1 column 12",
       "undecodable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    f.b.edit();
    // The row is given the hash of the spoilt bytes, so the stamp holds and the proof goes on to
    // the content, where these faults lie.
    f.b.edit({.hash = ContainerBuilder::blake3_hex(c.bytes)}, doc);
    // Has to follow the edit, which writes a sound copy of the document to this same path.
    loomstave_test::write_file(f.rev_path(2), c.bytes);
    EXPECT_EQ(f.verify_message(), c.message);
    f.each([&](Look& look) {
      auto proven = look.prove(2);
      ASSERT_FALSE(proven);
      EXPECT_EQ(proven.error().display(), c.message);
      EXPECT_EQ(proven.error().kind(), c.kind);
    });
  }
}

TEST(LookOpen, ABreakTheUnfinishedRowAndNoContainer) {
  {
    SCOPED_TRACE("a break");
    Fixture f;
    // Only the third row is given a false parent. The fourth follows it, but the walk has stopped
    // by then, so the summary counts 2 of 4 rows.
    f.b.edit().edit().chain_to(std::string(64, 'a')).edit().edit();
    // This call also writes the manifest. Fixture::each() cannot be used in this case because it
    // requires that the look opens.
    const std::string message = f.verify_message();
    for (const Backend backend : {Backend::Disk, Backend::Memory}) {
      const loomstave_test::Over over(backend, f.root());
      auto look = Look::open(over.storage());
      ASSERT_FALSE(look);
      const auto* broken = std::get_if<LookFault::Broken>(&look.error().v);
      ASSERT_NE(broken, nullptr) << look.error().display();
      EXPECT_EQ(broken->summary, f.root() + "/manifest.jsonl: 2 of 4 rows verified before the break");
      EXPECT_EQ(broken->report.message, message);
      EXPECT_EQ(look.error().display(), message);
      EXPECT_EQ(look.error().kind(), "rewritten");
      EXPECT_EQ(broken->finding.line, 3u);
    }
  }
  {
    SCOPED_TRACE("an unfinished row");
    Fixture f;
    // The third row has no closing brace and no line feed. It is set aside instead of failing the
    // open, so the newest rev stays 2 and can still be proven.
    f.b.edit({}, named("one")).edit({}, named("two")).torn(R"({"rev":3,"kind":"ed)");
    f.each([&](Look& look) {
      EXPECT_TRUE(look.unfinished());
      EXPECT_EQ(look.latest(), 2u);
      EXPECT_EQ(resolved(look, "current"), 2u);
      auto proven = look.prove(2);
      ASSERT_TRUE(proven) << proven.error().display();
      EXPECT_EQ(text_of(proven->content()), named("two"));
    });
  }
  {
    SCOPED_TRACE("a sound manifest is finished");
    Fixture f;
    f.b.edit();
    f.each([](Look& look) { EXPECT_FALSE(look.unfinished()); });
  }
  {
    SCOPED_TRACE("no container");
    TempDir dir;
    // The directory exists but is empty, so opening fails on reading it and not on anything a
    // manifest says.
    auto look = Look::open(loomstave_store::AnyStorage(loomstave_store::Native(dir.path())));
    ASSERT_FALSE(look);
    EXPECT_TRUE(std::holds_alternative<LookFault::Io>(look.error().v)) << look.error().display();
    EXPECT_EQ(look.error().kind(), "io_error");
  }
}

TEST(LookArtwork, EmbeddedFromAFileOrNotPlaced) {
  Fixture f;
  const std::string svg = "<svg>embedded</svg>";
  const std::string svg_hash = ContainerBuilder::blake3_hex(svg);
  // Both parts are given with their lengths, 8 and 3, because the second starts with a zero byte
  // and would be empty if it were read as a C string.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\x00\x01\xff", 3);
  const std::string png_hash = f.b.asset(png, ArtFormat::Png);
  // An embedded copy whose key is not its bytes' hash.
  const std::string wrong_key = ContainerBuilder::blake3_hex("something else");
  const std::string unplaced = ContainerBuilder::blake3_hex("unplaced");
  // Three images, three sources: i1 is embedded under its own hash, i2 has no entry in "assets"
  // and must come from the container's file, and i3 is embedded under a key that does not match
  // "<svg/>". The SVG text holds no quotes, so it can be pasted into the JSON.
  f.b.edit({}, fmt::format(R"({{"version":3,"blocks":{{"b1":{{}}}},"images":{{)"
                           R"("i1":{{"owner":"b1","asset":"{}"}},"i2":{{"owner":"b1","asset":"{}"}},)"
                           R"("i3":{{"owner":"b1","asset":"{}"}}}},)"
                           R"("assets":{{"{}":{{"svg":"{}"}},"{}":{{"svg":"<svg/>"}}}}}})",
                           svg_hash, png_hash, wrong_key, svg_hash, svg, wrong_key));
  // Dereferenced without a check, which is sound only for well-formed hashes; the ones passed here
  // all come from the builder.
  const auto hash = [](const std::string& hex) { return *loomstave_store::assets::AssetHash::parse(hex); };
  f.each([&](Look& look) {
    // The proof succeeds although i3's embedded copy does not match its key; that mismatch only
    // comes out when artwork() is asked for it.
    auto proven = look.prove(1);
    ASSERT_TRUE(proven) << proven.error().display();
    auto embedded = look.artwork(*proven, hash(svg_hash));
    ASSERT_TRUE(embedded) << embedded.error().display();
    EXPECT_EQ(embedded->format, loomstave_doc::Asset::Format::Svg);
    EXPECT_EQ(text_of(*embedded->bytes), svg);
    auto file = look.artwork(*proven, hash(png_hash));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->format, loomstave_doc::Asset::Format::Png);
    EXPECT_EQ(text_of(*file->bytes), png);
    // The fault says "rev 1's own copy" where a replaced file would be given by its path, since
    // these bytes come from the document itself.
    auto wrong = look.artwork(*proven, hash(wrong_key));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().display(),
              fmt::format("the document places artwork addressed as {}, but rev 1's own copy holds bytes that hash "
                          "to {} \u2014 the payload has been replaced",
                          wrong_key, ContainerBuilder::blake3_hex("<svg/>")));
    auto none = look.artwork(*proven, hash(unplaced));
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "rev 1 places no artwork addressed as " + unplaced);
    EXPECT_EQ(none.error().kind(), "not_placed");
    // Rev 0 places nothing.
    auto empty = look.prove(0);
    ASSERT_TRUE(empty);
    // The PNG does lie in the container, but what counts is whether the rev's document places it,
    // and rev 0's document is empty.
    auto nothing = look.artwork(*empty, hash(png_hash));
    ASSERT_FALSE(nothing);
    EXPECT_EQ(nothing.error().display(), "rev 0 places no artwork addressed as " + png_hash);
  });
}

}  // namespace
