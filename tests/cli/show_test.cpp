// `show` through the built binary: the document of a rev exactly as the
// gzip and zstd tools decompress its file, the stored bytes, one piece of
// artwork; revs named by number, keyword and tag; and nothing on standard
// output at all when the rev cannot be proven.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/container_builder.hpp"
#include "support/document_gen.hpp"
#include "support/paths.hpp"
#include "support/pty.hpp"
#include "support/run.hpp"
#include "support/terminal.hpp"

namespace {

using loomstave_test::ArtFormat;
using loomstave_test::ContainerBuilder;
using loomstave_test::Outcome;
using loomstave_test::Packing;
using loomstave_test::TempDir;

// What `show` must print for rev 0, which no rev file holds. The line feed at the end counts,
// because expect_shows compares whole byte strings.
constexpr std::string_view kEmptyContent = "{\"version\":3}\n";

Outcome run(const std::vector<std::string>& args) { return loomstave_test::loomstave(args); }

// The decompressed bytes of a rev file, by the command-line tools.
std::string unpacked(const std::string& path) {
  // The tool is chosen by extension alone, so the path must come from rev_path with the packing
  // the rev was written with. Decompressing outside loomstave gives an expected text that does not
  // depend on the code under test.
  const bool zst = path.ends_with(".zst");
  const Outcome out = loomstave_test::run({zst ? "zstdcat" : "zcat", path});
  // An ASSERT cannot be used in a function that returns a value, so after a failure the test goes
  // on with whatever the tool printed.
  EXPECT_EQ(out.status, 0) << path << ": " << out.err;
  return out.out;
}

std::string rev_path(const std::string& root, std::uint64_t rev, Packing packing = Packing::Gzip) {
  // The packing is part of the entry's name: a Zstd rev asked for with the default gives the path
  // of a file that was not written.
  return root + "/" + ContainerBuilder::rev_entry(rev, packing);
}

// Doubled braces are fmt's escape for single ones: named("one") is {"version":3,"name":"one"},
// with no line feed at the end. The name goes in unescaped, so it must not hold quotes or
// backslashes.
std::string named(std::string_view name) { return fmt::format(R"({{"version":3,"name":"{}"}})", name); }

// Exit 0, the bytes on standard output, nothing on standard error.
void expect_shows(const Outcome& out, std::string_view bytes, const std::string& what) {
  EXPECT_EQ(out.status, 0) << what << ": " << out.err;
  EXPECT_EQ(out.err, "") << what;
  // EXPECT_TRUE rather than EXPECT_EQ, so that a mismatch reports the two sizes instead of dumping
  // compressed or image bytes into the log.
  EXPECT_TRUE(out.out == bytes) << what << ": " << out.out.size() << " bytes, not " << bytes.size();
}

// Exit 1, nothing on standard output, the message on standard error.
void expect_refused(const Outcome& out, const std::string& err, const std::string& what) {
  EXPECT_EQ(out.status, 1) << what;
  EXPECT_EQ(out.out, "") << what;
  // The whole of standard error is compared, so an extra warning fails the test as surely as a
  // wrong message.
  EXPECT_EQ(out.err, err) << what;
}

TEST(Show, EveryRevOfTheExampleIsItsFileDecompressed) {
  TempDir dir;
  const std::string c = dir / "board.lsv";
  loomstave_test::copy_container(loomstave_test::source_dir() + "/examples/board.lsv", c);
  // Slot 0 is filled by hand, since rev 0 has no file to unpack; after that content[rev] is the
  // document of that rev.
  std::vector<std::string> content = {std::string(kEmptyContent)};
  for (std::uint64_t rev = 1; rev <= 11; ++rev) {
    content.push_back(unpacked(rev_path(c, rev)));
    const std::string file = loomstave_test::read_file(rev_path(c, rev));
    // A rev can be named as a bare number or with an r before it: both "7" and "r7" must give
    // content[7].
    for (const std::string& name : {std::to_string(rev), fmt::format("r{}", rev)}) {
      expect_shows(run({"show", c, name}), content[rev], "rev " + name);
    }
    // With --raw the expected bytes are the file as stored, still compressed, and not
    // content[rev].
    expect_shows(run({"show", "--raw", c, std::to_string(rev)}), file, fmt::format("rev {} raw", rev));
  }
  expect_shows(run({"show", c, "0"}), kEmptyContent, "rev 0");
  // The visible state after the undo and the redo is the last edit.
  expect_shows(run({"show", c}), content[11], "the default");
  expect_shows(run({"show", c, "current"}), content[11], "current");
  expect_shows(run({"show", c, "latest"}), content[11], "latest");
  // In the example container the tag review sits on rev 7, while release and v1.0 sit on rev 11. A
  // change to the example's tags or number of revs has to be followed here.
  expect_shows(run({"show", c, "review"}), content[7], "a tag");
  expect_shows(run({"show", c, "tag:release"}), content[11], "tag:");
  // The spaces are inside a single argument, so it is the command and not a shell that has to trim
  // them.
  expect_shows(run({"show", c, " v1.0 "}), content[11], "a tag with spaces around it");
  // The undo's file holds the document it returned to.
  EXPECT_EQ(content[6], content[4]);
}

TEST(Show, GeneratedGzipAndZstdRevs) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  std::vector<std::string> docs = {std::string(kEmptyContent)};
  // Both vectors start with an entry for rev 0 to keep index and rev number equal. This first
  // packing is never read, because the checking loop starts at 1.
  std::vector<Packing> packing = {Packing::Gzip};
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    loomstave_test::DocumentShape shape;
    // Size, artwork count and packing all vary with the seed: seed 1 gives 190 entities, 2
    // artworks and gzip; seed 6 gives 390 entities, 1 artwork and zstd.
    shape.entities = 150 + seed * 40;
    shape.seed = seed;
    shape.artworks = 1 + seed % 3;
    docs.push_back(loomstave_test::generate_document(shape).json);
    packing.push_back(seed % 2 == 0 ? Packing::Zstd : Packing::Gzip);
    b.edit({}, docs.back(), packing.back());
  }
  b.write();
  for (std::uint64_t rev = 1; rev < docs.size(); ++rev) {
    SCOPED_TRACE(rev);
    const std::string path = rev_path(b.root(), rev, packing[rev]);
    const std::string content = unpacked(path);
    // Checks the fixture before the command: if the file does not unpack to the generated
    // document, comparing `show` with it would prove nothing, so the test stops here.
    ASSERT_EQ(content, docs[rev]);
    expect_shows(run({"show", b.root(), std::to_string(rev)}), content, "show");
    expect_shows(run({"show", "--raw", b.root(), std::to_string(rev)}), loomstave_test::read_file(path), "raw");
  }
}

TEST(Show, AFaultShowsNothing) {
  struct Case {
    const char* what;
    std::uint64_t rev;
    Packing packing;
  };
  for (const Case& c : {Case{"gzip", 2, Packing::Gzip}, Case{"zstd", 2, Packing::Zstd}}) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    // Only rev 2 takes the packing of the case; its neighbours are there to show that damage to
    // one file leaves the others readable.
    b.edit({}, named("one")).edit({}, named("two"), c.packing).edit({}, named("three")).write();
    const std::string path = rev_path(b.root(), c.rev, c.packing);
    std::string bytes = loomstave_test::read_file(path);
    // The hash has to be taken before the byte is changed: it is the one the message must give as
    // expected, while the hash of the changed bytes is the one found.
    const std::string stamp = loomstave_test::b3sum(bytes);
    // XOR with 1 changes the byte whatever its value was, and the file keeps its length, so the
    // fault cannot be noticed by size.
    bytes[bytes.size() / 2] ^= 0x01;
    loomstave_test::write_file(path, bytes);
    // The text says rev 2 outright, so a case with another c.rev would need the message built from
    // it.
    const std::string fault =
        fmt::format("rev 2's copy holds bytes that hash to {}, not {}", loomstave_test::b3sum(bytes), stamp);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"show", b.root(), "2"}, {"show", "--raw", b.root(), "2"}}) {
      const Outcome out = run(args);
      EXPECT_EQ(out.status, 1);
      EXPECT_EQ(out.out, "");
      EXPECT_NE(out.err.find(fault), std::string::npos) << out.err;
    }
    // The other revs are still shown.
    expect_shows(run({"show", b.root(), "3"}), named("three"), "rev 3");
    expect_shows(run({"show", b.root(), "1"}), named("one"), "rev 1");
  }
}

TEST(Show, TagsAndTheVisibleStateAfterAnUndo) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  // Rev 3 undoes rev 2 and holds rev 1's document, spelled otherwise so
  // that the bytes tell which file was read.
  b.edit({}, named("one")).edit({}, named("two"));
  // The first argument is the rev being undone; the undo itself becomes rev 3. Its document
  // differs from named("one") by a single space after the comma.
  b.undo(2, {}, R"({"version":3, "name":"one"})");
  // The tag moving is put on rev 2, taken off and put on rev 3, so it must resolve to 3. The tag
  // latest on rev 2 collides with the keyword on purpose.
  b.tag(1, "first").tag(2, "moving").untag(2, "moving").tag(3, "moving").tag(2, "latest");
  b.write();
  const std::string c = b.root();
  // Here current and latest part ways: current reads rev 1's file, without the extra space, while
  // latest reads the undo's own file, rev 3.
  expect_shows(run({"show", c}), named("one"), "current after the undo is rev 1");
  expect_shows(run({"show", c, "latest"}), R"({"version":3, "name":"one"})", "latest");
  expect_shows(run({"show", c, "first"}), named("one"), "first");
  expect_shows(run({"show", c, "moving"}), R"({"version":3, "name":"one"})", "a moved tag");
  // A bare latest is the keyword and gives rev 3; the tag: prefix is the way to reach a tag of the
  // same name, on rev 2.
  expect_shows(run({"show", c, "tag:latest"}), named("two"), "a tag named latest");
  // Redone, rev 2's state is visible again.
  b.redo(3, {}, named("two")).write();
  // Revs 2 and 4 hold the same bytes, so this proves which state is visible but not which of the
  // two files was read.
  expect_shows(run({"show", c}), named("two"), "current after the redo");
  expect_shows(run({"show", c, "current"}), named("two"), "current after the redo");

  expect_refused(run({"show", c, "99"}),
                 c + ": the history has no rev 99: its newest is r4 (loomstave log lists every rev)\n", "99");
  // This number is 2^64, one more than an unsigned 64-bit integer can hold. Wrapped round it would
  // be 0 and rev 0 would be shown with success; it must be refused as a missing rev, with the name
  // repeated as typed.
  expect_refused(run({"show", c, "r18446744073709551616"}),
                 c + ": the history has no rev r18446744073709551616: its newest is r4 (loomstave log lists every "
                     "rev)\n",
                 "past the largest");
  expect_refused(run({"show", c, "gone"}),
                 c + ": no rev carries the tag 'gone' (loomstave log shows each rev's tags)\n", "gone");
  // Rev 4 exists, but the prefix rules out reading the name as a number, so the lookup is among
  // tags only.
  expect_refused(run({"show", c, "tag:4"}), c + ": no rev carries the tag '4' (loomstave log shows each rev's tags)\n",
                 "tag:4");
}

TEST(Show, AnEmptyHistoryShowsRevZero) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  b.write();
  expect_shows(run({"show", b.root()}), kEmptyContent, "current");
  expect_shows(run({"show", b.root(), "0"}), kEmptyContent, "0");
  expect_shows(run({"show", b.root(), "latest"}), kEmptyContent, "latest");
  // Rev 0 has a document but no stored bytes: --raw succeeds with empty output, where the plain
  // form prints kEmptyContent.
  expect_shows(run({"show", "--raw", b.root(), "0"}), "", "raw");
}

TEST(Show, Artwork) {
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  // The length is given because the bytes include a NUL, at which the constructor from a plain
  // literal would stop: 8 bytes of signature and 3 more make 11.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\0\x01\xfe", 11);
  const std::string svg_file = "<svg>\x1b[2J file</svg>";
  const std::string svg_embedded = "<svg>embedded</svg>";
  const std::string png_hash = b.asset(png, ArtFormat::Png);
  const std::string svg_hash = b.asset(svg_file, ArtFormat::Svg);
  const std::string embedded_hash = ContainerBuilder::blake3_hex(svg_embedded);
  // The hash of other bytes than the ones filed under it below, so that address and payload
  // disagree.
  const std::string wrong_key = ContainerBuilder::blake3_hex("another");
  // Rev 1 places artwork in three ways: a block's icon (the SVG file), an image backed by a file
  // (the PNG) and an image whose payload is embedded under assets. The entry under wrong_key is in
  // assets alone; no block or image refers to it.
  b.edit({}, fmt::format(R"({{"version":3,"blocks":{{"b1":{{"icon":{{"asset":"{}"}}}}}},"images":{{)"
                         R"("i1":{{"owner":"b1","asset":"{}"}},"i2":{{"owner":"b1","asset":"{}"}}}},)"
                         R"("assets":{{"{}":{{"svg":"{}"}},"{}":{{"svg":"<svg/>"}}}}}})",
                         svg_hash, png_hash, embedded_hash, embedded_hash, svg_embedded, wrong_key));
  // Rev 2 places no artwork, so the current rev and rev 1 give different answers for the same
  // hash.
  b.edit({}, named("later")).write();
  const std::string c = b.root();
  expect_shows(run({"show", c, "1", "--artwork", png_hash}), png, "png file");
  expect_shows(run({"show", c, "1", "--artwork", svg_hash}), svg_file, "svg file");
  expect_shows(run({"show", c, "1", "--artwork", embedded_hash}), svg_embedded, "embedded");
  // Either case of the hash.
  std::string upper = png_hash;
  // Going through unsigned char matters because toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  expect_shows(run({"show", c, "1", "--artwork", upper}), png, "upper case");

  // The PNG file is still in the container; what counts is whether the chosen rev, here the
  // current one, places it.
  expect_refused(run({"show", c, "--artwork", png_hash}),
                 c + ": rev 2 places no artwork addressed as " + png_hash + "\n", "not placed by the current rev");
  // The mismatched payload is an error when it is the piece asked for. The requests above, for
  // other pieces of the same rev, succeeded in spite of it.
  const Outcome wrong = run({"show", c, "1", "--artwork", wrong_key});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_NE(wrong.err.find(fmt::format("the document places artwork addressed as {}, but rev 1's own copy holds bytes "
                                       "that hash to {} \u2014 the payload has been replaced",
                                       wrong_key, ContainerBuilder::blake3_hex("<svg/>"))),
            std::string::npos)
      << wrong.err;

  // An artwork file gone: the rev is not proven, whichever piece is asked for.
  ASSERT_EQ(::unlink((c + "/assets/" + png_hash + ".png").c_str()), 0);
  // The embedded piece needs no file from assets, yet it is refused, because a missing file leaves
  // the whole rev unproven.
  const Outcome gone = run({"show", c, "1", "--artwork", embedded_hash});
  EXPECT_EQ(gone.status, 1);
  EXPECT_EQ(gone.out, "");
  EXPECT_NE(gone.err.find(
                fmt::format("the document places artwork the container no longer holds: {}/assets/{}", c, png_hash)),
            std::string::npos)
      << gone.err;
  // The plain document is withheld for the same reason.
  EXPECT_EQ(run({"show", c, "1"}).out, "");

  // Status 2 marks a command line that is rejected, as opposed to 1 for a container or rev that
  // cannot be shown.
  const Outcome not_a_hash = run({"show", c, "--artwork", "abc"});
  EXPECT_EQ(not_a_hash.status, 2);
  EXPECT_NE(not_a_hash.err.find("invalid value 'abc'"), std::string::npos) << not_a_hash.err;
  // The two options exclude each other, even with a hash that rev 1 does place.
  EXPECT_EQ(run({"show", c, "--raw", "--artwork", svg_hash}).status, 2);
}

// Embedded artwork comes out as the bytes the document's base64 or text
// stands for.
TEST(Show, EmbeddedArtworkIsDecoded) {
  loomstave_test::DocumentShape shape;
  shape.entities = 60;
  shape.artworks = 4;  // SVG and PNG in turn
  const auto generated = loomstave_test::generate_document(shape);
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  b.edit({}, generated.json, Packing::Zstd).write();
  // The generator's own list of artwork supplies both the addresses to ask for and the bytes to
  // expect. No rev is named, so the current one, rev 1, is read.
  for (const auto& art : generated.artwork) {
    const std::string bytes(art.asset.bytes->begin(), art.asset.bytes->end());
    expect_shows(run({"show", b.root(), "--artwork", art.hash.display()}), bytes, art.hash.display());
  }
}

TEST(Show, BinaryIsNotWrittenToATerminal) {
  LOOMSTAVE_REQUIRE_PTY();
  TempDir dir;
  ContainerBuilder b(dir / "board.lsv");
  // Ends in the escape sequence that clears the screen, which would act on the terminal if the
  // bytes were written raw. 8 bytes of signature and 4 of the sequence make 12.
  const std::string png = std::string("\x89PNG\r\n\x1a\n\x1b[2J", 12);
  const std::string svg = "<svg>\x1b[2J</svg>";
  const std::string png_hash = b.asset(png, ArtFormat::Png);
  const std::string svg_hash = b.asset(svg, ArtFormat::Svg);
  b.edit({}, fmt::format(R"({{"version":3,"blocks":{{"b1":{{}}}},"images":{{)"
                         R"("i1":{{"owner":"b1","asset":"{}"}},"i2":{{"owner":"b1","asset":"{}"}}}}}})",
                         png_hash, svg_hash));
  b.write();
  // The line ends in "\r\n" because the terminal turns the line feed into both. The path is
  // relative, as the commands run with the temporary directory as their working directory.
  const std::string refusal =
      "board.lsv: binary output is not written to a terminal: redirect standard output to a file or a pipe\r\n";
  for (const std::vector<std::string>& args : {std::vector<std::string>{"show", "--raw", "board.lsv"},
                                               {"show", "board.lsv", "--artwork", png_hash},
                                               // Refused before the container is looked at.
                                               {"show", "--raw", "missing.lsv"}}) {
    SCOPED_TRACE(args.back());
    const auto shown = loomstave_test::loomstave_on_terminal(args, {.cwd = dir.path()});
    EXPECT_EQ(shown.status, 1);
    if (args.back() == "missing.lsv") {
      // Swaps the leading board.lsv of the message for missing.lsv. Getting the refusal rather
      // than an error about a container that does not exist shows that the terminal is checked
      // first.
      EXPECT_EQ(shown.terminal, "missing.lsv" + refusal.substr(std::string("board.lsv").size()));
    } else {
      EXPECT_EQ(shown.terminal, refusal);
    }
  }
  // Piped, the same commands write the bytes.
  expect_shows(loomstave_test::loomstave({"show", "board.lsv", "--artwork", png_hash}, {.cwd = dir.path()}), png,
               "piped png");
  expect_shows(loomstave_test::loomstave({"show", "--raw", "board.lsv"}, {.cwd = dir.path()}),
               loomstave_test::read_file(rev_path(b.root(), 1)), "piped raw");
  // Text goes to a terminal with its control characters escaped.
  const auto text =
      loomstave_test::loomstave_on_terminal({"show", "board.lsv", "--artwork", svg_hash}, {.cwd = dir.path()});
  EXPECT_EQ(text.status, 0);
  EXPECT_EQ(text.terminal.find('\x1b'), std::string::npos) << text.terminal;
  // The escape byte arrives as four visible characters: a backslash, x, 1 and b.
  EXPECT_NE(text.terminal.find("<svg>\\x1b[2J</svg>"), std::string::npos) << text.terminal;
  const auto document = loomstave_test::loomstave_on_terminal({"show", "board.lsv"}, {.cwd = dir.path()});
  EXPECT_EQ(document.status, 0);
  // Compared as lines on a screen rather than as bytes, since the terminal changes the line ends.
  EXPECT_EQ(loomstave_test::screen(document.terminal), loomstave_test::shown_lines(unpacked(rev_path(b.root(), 1))));
  // A JSON string may hold a DEL and C1 controls as they are: escaped on a
  // terminal, the layout of the text (its line feeds, tabs and JSON escapes)
  // kept; piped, byte for byte.
  const std::string hostile =
      "{\"version\":3,\n\t\"name\":\"del\x7f csi\xc2\x9b"
      "2J \\u001b\"}";
  // The literal above is split after \x9b because a hex escape swallows all hex digits that
  // follow, and the 2 would have joined it. The bytes c2 9b are U+009B in UTF-8, a one-character
  // form of ESC [.
  b.edit({}, hostile).write();
  const auto escaped = loomstave_test::loomstave_on_terminal({"show", "board.lsv", "2"}, {.cwd = dir.path()});
  EXPECT_EQ(escaped.status, 0);
  EXPECT_EQ(escaped.terminal, "{\"version\":3,\r\n\t\"name\":\"del\\x7f csi\\u009b2J \\u001b\"}");
  expect_shows(loomstave_test::loomstave({"show", "board.lsv", "2"}, {.cwd = dir.path()}), hostile, "piped");
}

TEST(Show, ABreakShowsNothingAndAnUnfinishedRowIsAWarning) {
  {
    SCOPED_TRACE("a break");
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    // Four rows, of which the first two verify: the hash given to chain_to spoils the link at the
    // third.
    b.edit({}, named("one")).edit().chain_to(std::string(64, 'a')).edit().edit().write();
    // verify's summary line and its diagnostic, as verify prints them.
    const Outcome verified = run({"verify", b.root()});
    ASSERT_EQ(verified.status, 1);
    // `verify` puts its summary on standard output and the diagnostic on standard error. `show`
    // keeps standard output empty, so both are expected on its standard error, in that order.
    const std::string summary = loomstave_test::lines_in(verified.out).at(0);
    EXPECT_EQ(summary, b.root() + "/manifest.jsonl: 2 of 4 rows verified before the break");
    // Rev 1 lies before the break and is refused all the same, and for rev 99 the break is
    // reported instead of the missing rev: the manifest is judged before the name is looked up.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"show", b.root(), "1"},
                                                 {"show", "--raw", b.root(), "1"},
                                                 {"show", b.root(), "99"}}) {
      SCOPED_TRACE(args.back());
      expect_refused(run(args), summary + "\n" + verified.err, "a break");
    }
  }
  {
    SCOPED_TRACE("an unfinished row");
    TempDir dir;
    ContainerBuilder b(dir / "board.lsv");
    // The torn row would have been rev 3. It does not count as history, so the current rev is 2
    // and the command still succeeds, with a warning.
    b.edit({}, named("one")).edit({}, named("two")).torn(R"({"rev":3,"kind":"edit")").write();
    const Outcome out = run({"show", b.root()});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, named("two"));
    EXPECT_EQ(out.err, b.root() +
                           "/manifest.jsonl: warning: the manifest ends in a row that was never finished; the editor "
                           "drops it on the next open\n");
    // Asking for the unfinished rev itself is an error, and the newest rev named in the message is
    // the last finished one.
    const Outcome three = run({"show", b.root(), "3"});
    EXPECT_EQ(three.status, 1);
    EXPECT_EQ(three.out, "");
    EXPECT_NE(three.err.find("the history has no rev 3: its newest is r2"), std::string::npos) << three.err;
  }
  {
    SCOPED_TRACE("no container");
    TempDir dir;
    const Outcome out = run({"show", dir / "none.lsv"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.out, "");
    EXPECT_TRUE(out.err.starts_with(dir / "none.lsv")) << out.err;
  }
}

}  // namespace
