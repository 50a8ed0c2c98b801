// Writes examples/board.lsv: a small container as the editor leaves it after
// a short session. Eleven revs (edits, one undo, one redo), tags on two revs,
// an author with a non-ASCII name, SVG and PNG artwork under assets/, and one
// SVG embedded in the document itself. Rev files are gzip members with a
// fixed header and DEFLATE level 1, so every run writes the same bytes.
//
// usage: make_board OUTPUT_DIR
#include <libdeflate.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "blake3.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Writes two lowercase digits per byte, high half first, so 0x2f becomes "2f" and a 32-byte digest
// becomes 64 characters.
std::string hex(const std::uint8_t* bytes, std::size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 15]);
  }
  return out;
}

// Hashes the whole buffer in one pass and returns the default-length digest as hex. The same form
// serves as asset file name, as asset reference inside documents, and as the hash and parent
// members of manifest rows.
std::string blake3_hex(const void* data, std::size_t size) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, data, size);
  std::array<std::uint8_t, BLAKE3_OUT_LEN> out{};
  blake3_hasher_finalize(&hasher, out.data(), out.size());
  return hex(out.data(), out.size());
}

std::string blake3_hex(std::string_view text) { return blake3_hex(text.data(), text.size()); }
std::string blake3_hex(const Bytes& bytes) { return blake3_hex(bytes.data(), bytes.size()); }

// Low byte first, as the gzip trailer needs: 0x01020304 is appended as 04 03 02 01.
void put32le(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// High byte first, as PNG needs for lengths, dimensions and checksums: 16 is appended as 00 00 00
// 10.
void put32be(Bytes& out, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// One gzip member: the fixed header (no name, no time, fastest, unknown OS),
// DEFLATE level 1, CRC-32 and length.
Bytes gzip(std::string_view text) {
  // These bytes must stay constant: main hashes the packed member into its manifest row, so a
  // change here would change that row and the parent of each row after it.
  Bytes out = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x04, 0xff};
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(1);
  // The bound is the worst case for this input size, so the compressor cannot run out of room. The
  // buffer is grown to header plus bound, filled after the header, then cut back to what was
  // written.
  const std::size_t bound = libdeflate_deflate_compress_bound(compressor, text.size());
  const std::size_t header = out.size();
  out.resize(header + bound);
  const std::size_t written =
      libdeflate_deflate_compress(compressor, text.data(), text.size(), out.data() + header, bound);
  libdeflate_free_compressor(compressor);
  out.resize(header + written);
  // The trailer describes the uncompressed text, not the DEFLATE data: its CRC-32 first, then its
  // length modulo 2^32.
  put32le(out, libdeflate_crc32(0, text.data(), text.size()));
  put32le(out, static_cast<std::uint32_t>(text.size()));
  return out;
}

// A 16 x 16 RGB PNG: a diagonal stripe on a pale ground.
Bytes png_logo() {
  // Scanlines before compression: each of the 16 rows is one filter byte and 16 three-byte pixels,
  // 49 bytes, so 784 in all.
  Bytes raw;
  for (int y = 0; y < 16; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < 16; ++x) {
      // Two pixels wide in each row but the last: row 0 colours x 0 and 1, while row 15 colours
      // only x 15, as x 16 is outside the image.
      const bool stripe = x == y || x == y + 1;
      raw.push_back(stripe ? 0x1f : 0xf0);
      raw.push_back(stripe ? 0x5f : 0xf0);
      raw.push_back(stripe ? 0xaf : 0xe8);
    }
  }
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(9);
  // IDAT holds a zlib stream, so this uses the zlib calls and not the gzip framing above. The
  // buffer starts at the worst-case size and shrinks to the size the compressor returns.
  Bytes z(libdeflate_zlib_compress_bound(compressor, raw.size()));
  z.resize(libdeflate_zlib_compress(compressor, raw.data(), raw.size(), z.data(), z.size()));
  libdeflate_free_compressor(compressor);

  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Appends length, type, data and CRC. The length counts the data alone, while the CRC covers
  // type and data, which is why the two are joined in body first. An empty chunk such as IEND
  // still takes 12 bytes.
  auto chunk = [&](const char* type, const Bytes& data) {
    put32be(png, static_cast<std::uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    png.insert(png.end(), body.begin(), body.end());
    put32be(png, libdeflate_crc32(0, body.data(), body.size()));
  };
  Bytes ihdr;
  // Width, then height; both must agree with the loops that fill raw.
  put32be(ihdr, 16);
  put32be(ihdr, 16);
  ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});  // 8-bit RGB
  chunk("IHDR", ihdr);
  chunk("IDAT", z);
  chunk("IEND", {});
  return png;
}

constexpr std::string_view kPsuIcon =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\">"
    "<rect x=\"3\" y=\"6\" width=\"18\" height=\"12\" rx=\"2\" fill=\"none\" stroke=\"#333\"/>"
    "<path d=\"M13 7l-4 6h4l-2 4\" fill=\"none\" stroke=\"#d80\"/></svg>\n";

// Embedded in the document rather than stored under assets/.
constexpr std::string_view kOutline =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 40 24\">"
    "<rect x=\"1\" y=\"1\" width=\"38\" height=\"22\" fill=\"none\" stroke=\"#2a6\" stroke-dasharray=\"2 1\"/></svg>";

// Quotes and escapes one string. Only the quote, the backslash and the newline are escaped; other
// bytes pass unchanged, which keeps UTF-8 names intact, so callers must not pass other control
// characters.
std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (const char ch : text) {
    if (ch == '"' || ch == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (ch == '\n') {
      out += "\\n";
    } else {
      out.push_back(ch);
    }
  }
  return out + "\"";
}

// The document after `level` edits have been applied (an undo goes back a
// level, a redo forward again).
std::string document(int level, const std::string& psu_icon, const std::string& logo, const std::string& outline) {
  // The thresholds below are cumulative and the result depends on the arguments alone, so equal
  // levels give equal bytes: rev 6, the undo, repeats level 4 and gets the same packed file and
  // hash as rev 4, and rev 7 matches rev 5. Block b1 is present at every level.
  std::string blocks =
      R"("b1":{"rect":{"top_left":{"x":0,"y":0},"size":{"w":12,"h":8}},"role":"Accent1","title":{"name":"CPU"},"type_label":{"name":"RV64","side":"Bottom"}})";
  if (level >= 3) {
    blocks += R"(,"b2":{"rect":{"top_left":{"x":-20,"y":0},"size":{"w":8,"h":6}},"role":"Accent3","icon":{"asset":")" +
              psu_icon + R"(","rect":{"top_left":{"x":0,"y":0},"size":{"w":65536,"h":65536}}},"title":{"name":"PSU"}})";
  }
  if (level >= 10) {
    // This block refers to the outline by hash, so its threshold must match that of the "assets"
    // member below, which carries the SVG under the same hash.
    blocks +=
        R"(,"b3":{"rect":{"top_left":{"x":-24,"y":-4},"size":{"w":40,"h":24}},"locked":true,"icon":{"asset":")" +
        outline +
        R"(","rect":{"top_left":{"x":0,"y":0},"size":{"w":2621440,"h":1572864}}},"title":{"name":"board outline","hidden":true}})";
  }
  std::string pins;
  if (level >= 2) {
    pins = R"("p1":{"owner":"b1","name":"clk","type_name":"clock","slot":{"side":"West","offset":2},"dir":"Input"},)"
           R"("p2":{"owner":"b1","name":"rst_n","slot":{"side":"West","offset":4},"dir":"Input","tag":"active low"})";
  }
  if (level >= 4) {
    // The leading comma relies on p1 and p2 being there already, which holds because level 4
    // implies level 2.
    pins +=
        R"(,"p3":{"owner":"b2","name":"vout","slot":{"side":"East","offset":3},"dir":"Output","port_accent":"Accent3"},)"
        R"("p4":{"owner":"b1","name":"vin","slot":{"side":"West","offset":6},"dir":"Input","port_accent":"Accent3"})";
  }
  std::string out = "{\"version\":3,\"name\":" + json_string(level >= 11 ? "board v1" : "board") + ",\"top\":\"b0\"";
  out += ",\"blocks\":{" + blocks + "}";
  // At level 1 there are no pins, and the member is left out instead of written as an empty
  // object.
  if (!pins.empty()) out += ",\"pins\":{" + pins + "}";
  if (level >= 4) {
    // Route r1 joins p3 and p4, so it appears at the same level as those pins.
    out +=
        R"(,"routes":{"r1":{"name":"VCC","role":"Accent3","from":"p3","to":"p4","waypoints":[{"pos":{"x":-6,"y":3},"locked":false},{"pos":{"x":-6,"y":6},"locked":true}]}})";
  }
  if (level >= 8) {
    out += R"(,"route_labels":{"x1":{"owner":"r1","pos":32768}})";
  }
  if (level >= 9) {
    out +=
        R"(,"texts":{"t1":{"owner":"b0","text":"DDR4 goes here — 2 × 8 GiB","pos":{"x":16,"y":2},"role":"Accent2","width":12}})";
    out +=
        R"(,"areas":{"a1":{"rect":{"top_left":{"x":14,"y":0},"size":{"w":10,"h":8}},"role":"Accent2","title":{"name":"memory","side":"Top"}}})";
  }
  if (level >= 5) {
    // Only the hash is stored here; the PNG itself is the file main writes under assets/ with that
    // hash as its name.
    out += R"(,"images":{"i1":{"asset":")" + logo +
           R"(","rect":{"top_left":{"x":-1310720,"y":655360},"size":{"w":1048576,"h":1048576}}}})";
  }
  if (level >= 10) {
    // The key is the hash of the raw SVG text, while the value is that text escaped as a JSON
    // string, so a reader must unescape it before hashing.
    out += ",\"assets\":{\"" + outline + "\":{\"svg\":" + json_string(kOutline) + "}}";
  }
  return out + "}\n";
}

// One manifest row. Kind and camera are inserted into the row as ready JSON, while the author,
// label and list items go through json_string.
struct Commit {
  const char* kind;  // canonical JSON of the kind
  int level;         // the document state the rev holds (0: tag row)
  const char* author;
  const char* author_id;  // nullptr: null
  const char* label;
  // When empty, the row has no "touched" member at all.
  std::vector<std::string> touched;
  std::vector<std::string> scope;
  const char* camera;
  // Not unique: a tag repeats the rev it marks, so 7 occurs twice and 11 three times.
  std::uint64_t rev;
};

// Replaces any existing file. A failed open also leaves the stream in a failed state, so the one
// test after the write catches both, and the program ends with status 1.
void write(const std::filesystem::path& path, const void* data, std::size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
}

// Items are escaped and joined without spaces, as the canonical row form requires; an empty list
// gives "[]".
std::string list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ",";
    out += json_string(items[i]);
  }
  return out + "]";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_board OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path root = argv[1];
  // Clears what an earlier run left, so no rev or asset remains that the new manifest does not
  // mention. Other entries in the output directory stay, and a missing directory is no error.
  std::filesystem::remove_all(root / "revs");
  std::filesystem::remove_all(root / "assets");
  std::filesystem::create_directories(root / "revs");
  std::filesystem::create_directories(root / "assets");

  // The hashes come first because the file names, the documents and the touched lists below are
  // all built from them. The outline gets no file, since the document embeds it.
  const std::string psu_icon = blake3_hex(kPsuIcon);
  const Bytes logo_png = png_logo();
  const std::string logo = blake3_hex(logo_png);
  const std::string outline = blake3_hex(kOutline);
  write(root / "assets" / (psu_icon + ".svg"), kPsuIcon.data(), kPsuIcon.size());
  write(root / "assets" / (logo + ".png"), logo_png.data(), logo_png.size());

  const char* home = R"({"x":0.0,"y":0.0,"zoom":1.0})";
  const char* left = R"({"x":-180.5,"y":40.0,"zoom":1.25})";
  const char* wide = R"({"x":-64.0,"y":-12.0,"zoom":0.5})";
  // The order matters: each row links to the one before it, and a tag takes the hash of the latest
  // rev written above it. Level equals rev for edits, while the undo and redo rows go back to
  // levels 4 and 5.
  const std::vector<Commit> commits = {
      {"\"edit\"", 1, "ana", "u-1001", "add block CPU", {"block b1"}, {"b1"}, home, 1},
      {"\"edit\"", 2, "ana", "u-1001", "add pins clk and rst_n", {"pin p1", "pin p2"}, {"b1"}, home, 2},
      {"\"edit\"",
       3,
       "Zo\u00eb Kova\u010d",
       "u-1002",
       "add block PSU with icon",
       {"block b2", "asset " + psu_icon},
       {"b2"},
       left,
       3},
      {"\"edit\"",
       4,
       "bo",
       nullptr,
       "route power from PSU to CPU",
       {"pin p3", "pin p4", "route r1"},
       {"b1", "b2"},
       left,
       4},
      {"\"edit\"",
       5,
       "Zo\u00eb Kova\u010d",
       "u-1002",
       "place the logo",
       {"image i1", "asset " + logo},
       {"b0"},
       wide,
       5},
      {"{\"undo\":{\"of\":5}}", 4, "bo", nullptr, "undo place the logo", {"image i1"}, {"b0"}, wide, 6},
      {"{\"redo\":{\"of\":6}}", 5, "bo", nullptr, "redo place the logo", {"image i1"}, {"b0"}, wide, 7},
      {"\"tag\"", 0, "ana", "u-1001", "review", {}, {"b0"}, wide, 7},
      {"\"edit\"", 8, "bo", nullptr, "label the VCC route", {"route-label x1"}, {"b0"}, left, 8},
      {"\"edit\"",
       9,
       "Jos\u00e9 \u00c1lvarez",
       nullptr,
       "add memory area and note",
       {"area a1", "text t1"},
       {"b0"},
       home,
       9},
      {"\"edit\"", 10, "ana", "u-1001", "embed the board outline", {"block b3", "asset " + outline}, {"b3"}, wide, 10},
      {"\"edit\"", 11, "ana", "u-1001", "rename to board v1", {"document"}, {"b0"}, home, 11},
      {"\"tag\"", 0, "ana", "u-1001", "v1.0", {}, {"b0"}, home, 11},
      {"\"tag\"", 0, "Zo\u00eb Kova\u010d", "u-1002", "release", {}, {"b0"}, home, 11},
  };

  std::string manifest;
  // The first row has no predecessor, so its parent is the hash of this fixed string; changing the
  // string changes the whole chain.
  std::string parent = blake3_hex(std::string_view("loomstave.manifest.v1"));
  // Lives outside the loop so that a tag row, which writes no rev file, reuses the hash of the rev
  // before it: both tags on rev 11 carry that rev's hash.
  std::string stamp;
  std::uint64_t wall = 1709629920000;  // 2024-03-05 09:12:00 UTC
  for (const Commit& c : commits) {
    if (c.level > 0) {
      const Bytes packed = gzip(document(c.level, psu_icon, logo, outline));
      char name[32];
      // Six digits with leading zeros, so rev 8 becomes 000008.json.gz and names sort in rev
      // order.
      std::snprintf(name, sizeof name, "%06llu.json.gz", static_cast<unsigned long long>(c.rev));
      write(root / "revs" / name, packed.data(), packed.size());
      // Taken over the gzip bytes as stored, not over the JSON inside.
      stamp = blake3_hex(packed);
    }
    // Canonical form: members in byte order, no white space.
    std::string row = "{\"author\":{\"id\":" + (c.author_id ? json_string(c.author_id) : "null") +
                      ",\"name\":" + json_string(c.author) + "},\"camera\":" + c.camera + ",\"hash\":\"" + stamp +
                      "\",\"kind\":" + c.kind + ",\"label\":" + json_string(c.label) + ",\"parent\":\"" + parent +
                      "\",\"rev\":" + std::to_string(c.rev) + ",\"scope\":" + list(c.scope);
    // Placed between "scope" and "wall_time" to keep the members in byte order.
    if (!c.touched.empty()) row += ",\"touched\":" + list(c.touched);
    row += ",\"wall_time\":" + std::to_string(wall) + "}";
    manifest += row + "\n";
    // The hash covers the row without the newline added to the manifest, so a checker must strip
    // the line end before hashing.
    parent = blake3_hex(row);
    // Steps by 97, 138 or 179 seconds depending on the rev, so times strictly increase, also
    // between rows that share a rev. After rev 1 the step is 97000 + 41000 = 138000 ms.
    wall += 97000 + 41000 * (c.rev % 3);
  }
  write(root / "manifest.jsonl", manifest.data(), manifest.size());
  return 0;
}
