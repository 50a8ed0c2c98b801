// Writes seed inputs for every fuzz target under OUT/<target>/: the example
// container and containers made by the test builders (gzip and zstd revs,
// artwork, tags, undo and redo, the editor's spelling, broken and unfinished
// logs), in each target's input form. The seeds are then minimised into
// fuzz/corpus/ with libFuzzer's -merge=1 (see fuzz/run.sh).
//
// usage: fuzz_seeds OUT
#include <libdeflate.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "parts.hpp"
#include "support/container_builder.hpp"
#include "support/document_gen.hpp"
#include "support/paths.hpp"
#include "support/run.hpp"

namespace {

namespace fs = std::filesystem;
using loomstave_test::ArtFormat;
using loomstave_test::Commit;
using loomstave_test::ContainerBuilder;
using loomstave_test::Packing;
using loomstave_test::Spelling;

// Set by main before any seeds are made, since seed builds each path from it.
fs::path out_root;

// Writes one input to OUT/target/name, creating the directory on first use. A second seed with the
// same target and name replaces the first, so callers number or label their names.
void seed(const std::string& target, const std::string& name, std::string_view bytes) {
  const fs::path dir = out_root / target;
  fs::create_directories(dir);
  // Binary mode keeps line ends and NUL bytes as they are, which compressed inputs depend on.
  std::ofstream(dir / name, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string slurp(const fs::path& p) { return loomstave_test::read_file(p.string()); }

// The files of a container directory: entry name (relative, "/"-joined) to bytes.
std::map<std::string, std::string> files_of(const fs::path& root) {
  // A sorted map, so the order of the parts built from it does not follow the order in which the
  // directory happens to be listed.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) files[fs::relative(e.path(), root).generic_string()] = slurp(e.path());
  }
  return files;
}

// The verify target's form: the manifest, then one named part per file.
std::string container_input(const std::map<std::string, std::string>& files,
                            const std::vector<std::string>& extra = {}) {
  // The first part is reserved for the manifest. When there is none an empty part takes its place,
  // so that a file's part is not read as the manifest.
  std::vector<std::string> parts;
  const auto manifest = files.find("manifest.jsonl");
  parts.push_back(manifest == files.end() ? std::string() : manifest->second);
  for (const auto& [name, bytes] : files) {
    if (name != "manifest.jsonl") parts.push_back(name + "\n" + bytes);
  }
  // The extras are already in part form and go in last, unchanged; this lets a caller add parts
  // that no file in the directory stands for.
  parts.insert(parts.end(), extra.begin(), extra.end());
  return loomstave_fuzz::join(parts);
}

// Decompresses with the gzip command, from standard input to standard output, so the tool has to
// be installed where the seeds are made.
std::string gunzip(const std::string& gz) { return loomstave_test::run({"gzip", "-d", "-c"}, {.input = gz}).out; }

// Compresses in one call, which records the content size in the frame header because the whole
// input is known at the start. An error gives an empty string.
std::string zstd_declared(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 3);
  out.resize(ZSTD_isError(n) != 0U ? 0 : n);
  return out;
}

// A gzip member around `content` with every optional header field, the
// header CRC included, and DEFLATE at `level` (0: stored blocks).
std::string gzip_all_fields(std::string_view content, int level) {
  // The flag byte 0x1e is 2 + 4 + 8 + 16: header CRC, extra field, name and comment. Those fields
  // must follow in the order the format fixes: extra, name, comment, CRC.
  std::string out = {'\x1f', '\x8b', '\x08', '\x1e', '\0', '\0', '\0', '\0', '\0', '\x03'};
  // These literals hold NUL bytes, so each length is given; without it the string would end at the
  // first NUL. The name's 9 is eight letters and its terminator.
  out += std::string("\x04\0ab\0\0", 6);  // FEXTRA: length 4, "ab\0\0"
  out += std::string("rev.json\0", 9);    // FNAME
  out += std::string("a comment\0", 10);  // FCOMMENT
  // The header CRC is the low 16 bits of the CRC-32 of all header bytes before it, so it is taken
  // after the last optional field and before its own two bytes are added.
  const std::uint32_t hcrc = libdeflate_crc32(0, out.data(), out.size());
  out += static_cast<char>(hcrc & 0xff);
  out += static_cast<char>((hcrc >> 8) & 0xff);
  libdeflate_compressor* c = libdeflate_alloc_compressor(level);
  // Sized for the worst case first, then cut to the number of bytes really written.
  std::string deflated(libdeflate_deflate_compress_bound(c, content.size()), '\0');
  deflated.resize(libdeflate_deflate_compress(c, content.data(), content.size(), deflated.data(), deflated.size()));
  libdeflate_free_compressor(c);
  out += deflated;
  // The trailer covers the content before compression: its CRC-32, then its length, each as four
  // bytes with the lowest first. A content of 13 bytes ends in 0d 00 00 00.
  const std::uint32_t crc = libdeflate_crc32(0, content.data(), content.size());
  const auto size = static_cast<std::uint32_t>(content.size());
  for (const std::uint32_t v : {crc, size}) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  }
  return out;
}

std::string artwork_bytes(const loomstave_doc::Asset& asset) { return {asset.bytes->begin(), asset.bytes->end()}; }

// A session as the editor leaves it: generated documents placing artwork
// kept under assets/, undo and redo, tags, the editor's spelling, unusual
// authors and members.
ContainerBuilder& session(ContainerBuilder& b, Packing packing) {
  // Seeds 1, 2 and 3 ask for 16, 22 and 28 entities and two artworks each; just the third embeds
  // its artwork in the JSON.
  std::vector<loomstave_test::GeneratedDocument> docs;
  for (std::uint64_t s = 1; s <= 3; ++s) {
    docs.push_back(
        loomstave_test::generate_document({.entities = 10 + 6 * s, .seed = s, .artworks = 2, .embed_artwork = s == 3}));
  }
  // The artwork of all three documents is added before the first edit, the embedded pieces of the
  // third included.
  for (const auto& doc : docs) {
    for (const auto& art : doc.artwork) {
      b.asset(artwork_bytes(art.asset),
              art.asset.format == loomstave_doc::Asset::Format::Png ? ArtFormat::Png : ArtFormat::Svg);
    }
  }
  b.edit({.label = "add block CPU", .touched = {"block b1", "pin p3"}}, docs[0].json, packing);
  b.edit({.author = "zoë", .author_id = "u-7", .spelling = Spelling::Editor}, docs[1].json, packing);
  b.tag(2, "v1");
  // The numbers rest on the order of the calls: undo(2) names the second edit and stores the first
  // document again, then redo(3) names that undo and stores the second. An edit put in earlier
  // would shift them.
  b.undo(2, {.label = "undo", .crlf = true}, docs[0].json, packing);
  b.redo(3, {.scope_names = {"CPU"}, .truncated = true, .extra = {{"note", "\"x\""}}}, docs[1].json, packing);
  b.edit({.label = "tidy \u2014 labels", .x = "12.5", .y = "-3.25", .zoom = "0.5"}, docs[2].json, packing);
  b.tag(5, " release ").untag(2, "v1");
  return b;
}

void builder_seeds() {
  loomstave_test::TempDir dir;
  // Shared by all calls of emit, so that labels used more than once still give distinct names:
  // session-0, torn-1, zstd-2, mixed-3, then broken-4 to broken-8.
  int n = 0;
  const auto emit = [&](const std::string& label, const ContainerBuilder& b, std::vector<std::string> extra = {}) {
    // The container is written out and read back, so the seeds hold the files as they stand on
    // disk. One container feeds the verify, log and row targets, and its packed revs feed the two
    // decoder targets.
    b.write();
    const auto files = files_of(b.root());
    const std::string id = label + "-" + std::to_string(n++);
    seed("verify_fuzz", id, container_input(files, extra));
    seed("log_fuzz", id, b.manifest());
    for (std::size_t i = 0; i < b.rows().size(); ++i) seed("row_fuzz", id + "-" + std::to_string(i), b.rows()[i]);
    for (const auto& [name, bytes] : files) {
      if (name.ends_with(".json.gz")) {
        // Two stems take off two suffixes: revs/000002.json.gz becomes 000002. A rev stored
        // without packing matches neither branch and is seeded as part of the whole container.
        seed("gzip_rev_fuzz", id + "-" + fs::path(name).stem().stem().string(), bytes);
      } else if (name.ends_with(".json.zst")) {
        seed("zstd_rev_fuzz", id + "-" + fs::path(name).stem().stem().string(), bytes);
      }
    }
  };

  {
    ContainerBuilder b(dir / "gzip.lsv");
    // session changes b in place, so the torn seed below is the same session with an unfinished
    // line after it.
    emit("session", session(b, Packing::Gzip));
    b.torn("{\"author\":{\"id\":null,\"name\":\"ana\"},\"camera\":");
    // Both extra parts exist in this input alone. The second has the usual form of a file, a name,
    // a newline and the bytes, for a rev the session did not write.
    emit("torn", b, {"!revs/000002.json.gz\n", "revs/000009.json\n{\"version\":3}"});
  }
  {
    ContainerBuilder b(dir / "zstd.lsv");
    emit("zstd", session(b, Packing::Zstd));
  }
  {
    ContainerBuilder b(dir / "mixed.lsv");
    b.edit({}, ContainerBuilder::kEmptyDocument, Packing::Gzip);
    b.edit({}, ContainerBuilder::kEmptyDocument, Packing::Zstd);
    b.edit({}, ContainerBuilder::kEmptyDocument, Packing::None);
    emit("mixed", b, {"~not-ready\n"});
  }
  // Broken logs: a rewritten link, a rev out of step, an undo of nothing, a
  // blank line and a line that does not parse.
  for (int broken = 0; broken < 5; ++broken) {
    ContainerBuilder b(dir / ("broken" + std::to_string(broken) + ".lsv"));
    // Two good edits come first, so the break falls on the third line, and another edit after the
    // switch means that the log goes on past it.
    b.edit().edit();
    switch (broken) {
      case 0: b.chain_to(ContainerBuilder::genesis_hex()).edit(); break;
      case 1: b.edit({.rev = 7}); break;
      case 2: b.undo(9); break;
      case 3: b.line(""); break;
      case 4: b.line("{\"rev\":3,\"kind\":\"edit\""); break;
    }
    b.edit();
    emit("broken", b);
  }
}

void example_seeds() {
  const fs::path board = fs::path(loomstave_test::source_dir()) / "examples" / "board.lsv";
  const auto files = files_of(board);
  seed("verify_fuzz", "board", container_input(files));
  // A missing manifest makes at throw here, which ends the program instead of leaving a seed out.
  seed("log_fuzz", "board", files.at("manifest.jsonl"));
  // Collected before the revs are visited, because every document input below carries all of the
  // artwork, whether or not that rev places it.
  std::vector<std::string> artwork;
  for (const auto& [name, bytes] : files) {
    if (name.starts_with("assets/")) artwork.push_back(bytes);
  }
  for (const auto& [name, bytes] : files) {
    if (!name.ends_with(".json.gz")) continue;
    const std::string stem = "board-" + fs::path(name).stem().stem().string();
    // The plain JSON is needed twice: to pack the same document again as zstd, and as the first
    // part of the document input.
    const std::string json = gunzip(bytes);
    seed("gzip_rev_fuzz", stem, bytes);
    seed("zstd_rev_fuzz", stem, ContainerBuilder::zstd(json));
    std::vector<std::string> parts = {json};
    parts.insert(parts.end(), artwork.begin(), artwork.end());
    seed("document_fuzz", stem, loomstave_fuzz::join(parts));
  }
  for (const auto& piece : artwork) {
    seed("base64_fuzz", "board-" + std::to_string(piece.size()),
         loomstave_test::document_gen_detail::base64(loomstave_doc::Bytes(piece.begin(), piece.end())));
  }
}

void document_seeds() {
  // The four seeds vary together: 8, 16, 24 and 32 entities with 1, 2, 0 and 1 artworks, embedded
  // for the even seeds.
  for (std::uint64_t s = 1; s <= 4; ++s) {
    const auto doc = loomstave_test::generate_document(
        {.entities = 8 * s, .seed = s, .artworks = s % 3, .embed_artwork = s % 2 == 0});
    std::vector<std::string> parts = {doc.json};
    // For the odd seeds the artwork is not embedded, so its bytes follow the document as parts of
    // their own.
    if (s % 2 == 1) {
      for (const auto& art : doc.artwork) parts.push_back(artwork_bytes(art.asset));
    }
    const std::string id = "generated-" + std::to_string(s);
    seed("document_fuzz", id, loomstave_fuzz::join(parts));
    // Odd seeds are compressed at level 6 and even ones at level 0, so both compressed and stored
    // blocks occur.
    seed("gzip_rev_fuzz", id, gzip_all_fields(doc.json, static_cast<int>(s % 2) * 6));
    seed("zstd_rev_fuzz", id, zstd_declared(doc.json));
  }
  // The rules at their edges.
  const std::string deep_ok = "{\"version\":3,\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  // With the outer object counted, the arrays of deep_ok nest 127 deep and these 128, so the two
  // texts differ by a single level.
  const std::string deep_over = "{\"version\":3,\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  // The order matters, because a line below picks the unknown-huge text by its index, 3. Add new
  // edges at the end.
  const std::vector<std::pair<std::string, std::string>> edges = {
      {"smallest", R"({"version":3})"},
      {"newer", R"({"version":4,"blocks":[})"},
      {"missing-version", R"({"name":"x"})"},
      {"unknown-huge", R"({"version":3,"note":1e400,"more":[-1e400,{"a":1e400}]})"},
      {"title-twice", R"({"version":3,"name":"a","name":"b"})"},
      {"top-level-array", R"([3])"},
      {"trailing", "{\"version\":3}\n\r\t {}"},
      {"deep-ok", deep_ok},
      {"deep-over", deep_over},
      {"asset-forms",
       R"({"version":3,"assets":{"e1a6a189826523122679820595070cdeca059b62f1d842bf4bb6583f816caae8":{"svg":[60,115]},)"
       R"("0000000000000000000000000000000000000000000000000000000000000001":{"png":"AAE="}},)"
       R"("images":{"i1":{"asset":"0000000000000000000000000000000000000000000000000000000000000001"}},)"
       R"("blocks":{"b2":{"icon":{"asset":"0000000000000000000000000000000000000000000000000000000000000000"}}}})"},
  };
  for (const auto& [name, json] : edges) seed("document_fuzz", name, json);
  seed("json_value_fuzz", "deep-over", deep_over);
  seed("json_value_fuzz", "unknown-huge", edges[3].second);

  // Decoder edges: empty content, two members or frames, a skippable frame.
  const auto empty_gz = ContainerBuilder::gzip("");
  seed("gzip_rev_fuzz", "empty", empty_gz);
  // A gzip file may hold several members, whose contents are joined; the second is empty, so the
  // whole still unpacks to the same JSON.
  seed("gzip_rev_fuzz", "two-members", ContainerBuilder::gzip("{\"version\":3}") + empty_gz);
  seed("gzip_rev_fuzz", "stored", gzip_all_fields("{\"version\":3}", 0));
  const std::string frame = zstd_declared("{\"version\":3}");
  seed("zstd_rev_fuzz", "two-frames", frame + ContainerBuilder::zstd("{}"));
  // Eleven bytes: the four-byte mark of a skippable frame, the length 3 in four bytes, lowest
  // first, and the three bytes to skip. A real frame follows.
  seed("zstd_rev_fuzz", "skippable", std::string("\x50\x2a\x4d\x18\x03\0\0\0abc", 11) + frame);
  seed("zstd_rev_fuzz", "empty-content", ContainerBuilder::zstd(""));

  // AAE= and AAF= differ in the bits that padding leaves over: zero in the first, not zero in the
  // second. Others hold a space or lack their padding.
  for (const std::string_view b64 : {"", "AA==", "AAE=", "AAEC", "AAF=", "AA E", "AAE", "////+/==", "AAECAw=="}) {
    // Five of these texts are four characters long, so the size alone would not tell them apart.
    // The hash is the standard library's own, and names may differ from one library to another.
    seed("base64_fuzz",
         "edge-" + std::to_string(b64.size()) + "-" + std::to_string(std::hash<std::string_view>{}(b64) % 1000), b64);
  }
}

}  // namespace

// Takes the output directory as its sole argument; any other count prints the usage and returns 2.
// The three groups of seeds do not depend on each other, just on out_root.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT\n", argv[0]);
    return 2;
  }
  out_root = argv[1];
  example_seeds();
  builder_seeds();
  document_seeds();
  return 0;
}
