// Writes a large manifest with a correct hash chain, for timing `log`.
//
// usage: manifest_gen OUTPUT [ROWS] [--editor | --tags-ascending | --tags-descending]
//        (ROWS defaults to 1,000,000)
//
// Fixed seed, so every run writes the same bytes. About 90% of the rows are in
// canonical form and 10% in an editor's spelling (members in another order,
// a space after every colon and comma); with --editor every row is in the
// editor's spelling (the same rows, the same chain). Kinds: about 5% undos (of the newest
// undoable rev), 2% redos (of the newest redoable undo), 2% tags, 1% untags
// (of a tag that is there), the rest edits. Stamps are random digests: `log`
// reads only the manifest.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "blake3.h"
#include "doc/hash.hpp"

namespace {

std::string hex(const std::uint8_t* bytes) {
  loomstave_doc::HashBytes digest{};
  std::copy(bytes, bytes + digest.size(), digest.begin());
  std::string out;
  loomstave_doc::append_hex32(digest, out);
  return out;
}

std::string blake3_hex(std::string_view text) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, text.data(), text.size());
  std::uint8_t out[32];
  blake3_hasher_finalize(&hasher, out, 32);
  return hex(out);
}

// Appends text as a quoted JSON string. Only these four characters are escaped and UTF-8 passes
// through unchanged, so the text must not hold other control characters.
void json_string(std::string_view text, std::string& out) {
  out.push_back('"');
  for (const char ch : text) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out.push_back(ch);
    }
  }
  out.push_back('"');
}

// Camera coordinates are multiples of 0.5: exact as 32-bit floats, and their
// shortest spelling is the canonical one.
std::string half_steps(std::int64_t halves) {
  std::string out = std::to_string(halves / 2);
  // Division truncates toward zero, so -1 / 2 is 0 and the sign would be lost; this makes it
  // "-0.5". Other negatives keep their sign: -3 gives "-1" and then ".5".
  if (halves < 0 && halves / 2 == 0) {
    out = "-0";
  }
  out += (halves % 2 != 0) ? ".5" : ".0";
  return out;
}

// Display name and id; a null id is written as JSON null.
const std::array<std::pair<const char*, const char*>, 12> kAuthors = {{
    {"ana", nullptr},
    {"bo", "u-1002"},
    {"zo\u00eb", "u-1003"},
    {"\u00c5sa Lindqvist", "u-1004"},
    {"Jos\u00e9 \u00c1lvarez", nullptr},
    {"Mar\u00eda-Jes\u00fas", "u-1006"},
    {"\u674e\u534e", "u-1007"},
    {"Priya Raman", "u-1008"},
    {"Tom\u00e1\u0161 Nov\u00e1k", nullptr},
    {"kim", "u-1010"},
    {"Ren\u00e9e O'Brien", "u-1011"},
    {"Oluwaseun Adeyemi", "u-1012"},
}};

const std::array<const char*, 16> kVerbs = {"add",    "move",    "rename", "route", "resize",  "delete",
                                            "align",  "connect", "split",  "merge", "relabel", "lock",
                                            "unlock", "flip",    "group",  "retype"};
const std::array<const char*, 16> kThings = {
    "pin clk",     "block CPU",  "route power",     "the \"reset\" net",     "area I/O bank",
    "text legend", "image logo", "pins of U7",      "bus DATA[0..7]",        "block PSU",
    "route GND",   "label VCC",  "the title block", "block DDR4 controller", "pin nRESET",
    "area cache"};
const std::array<const char*, 8> kTags = {"v1", "v2", "release", "candidate", "wip", "review", "beta", "Fr\u00fchling"};
// A number is appended to each prefix, as in "pin p301". The pin prefix is listed twice, so pins
// are drawn twice as often as any other kind.
const std::array<const char*, 8> kRefKinds = {"pin p",  "block b", "route r", "route-label x",
                                              "text t", "area a",  "image i", "pin p"};

// Canonical JSON with a space after every colon and comma outside strings.
std::string spaced_out(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 16);
  bool in_string = false;
  for (std::size_t i = 0; i < json.size(); ++i) {
    const char ch = json[i];
    out.push_back(ch);
    if (in_string) {
      if (ch == '\\') {
        // The character after a backslash is copied with it, so an escaped quote does not end the
        // string. The input must be valid JSON: a backslash at the very end would read past it.
        out.push_back(json[++i]);
      } else if (ch == '"') {
        in_string = false;
      }
    } else if (ch == '"') {
      in_string = true;
    } else if (ch == ',' || ch == ':') {
      out.push_back(' ');
    }
  }
  return out;
}

// The value is JSON text that is already encoded, quotes included. The key is a view, so it must
// refer to something that outlives the row, such as a literal.
struct Member {
  std::string_view key;
  std::string value;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string_view(argv[1]) == "--help" || std::string_view(argv[1]) == "-h") {
    std::fprintf(argc < 2 ? stderr : stdout,
                 "usage: manifest_gen OUTPUT [ROWS] [--editor | --tags-ascending | --tags-descending]\n");
    return argc < 2 ? 2 : 0;
  }
  const std::string_view mode = argc > 3 ? std::string_view(argv[3]) : std::string_view();
  const bool all_editor = mode == "--editor";
  // One edit, then every row a tag of rev 1, its names rising or falling: the
  // fold of tags in their worst order.
  const bool tags_only = mode == "--tags-ascending" || mode == "--tags-descending";
  const bool descending = mode == "--tags-descending";
  const std::uint64_t total = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000000;
  std::FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  static char buffer[1 << 20];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);

  std::mt19937_64 rng(20240305);
  auto below = [&](std::uint64_t n) { return rng() % n; };

  std::string before = blake3_hex("loomstave.manifest.v1");
  std::string stamp = blake3_hex("");
  std::uint64_t reached = 0;
  std::uint64_t wall = 1700000000000;
  std::vector<std::uint64_t> done;    // revs an undo may name, newest last
  std::vector<std::uint64_t> undone;  // undo revs a redo may name, newest last
  std::vector<std::pair<std::uint64_t, std::string>> tagged;

  std::string canonical;
  std::string editor;
  std::vector<Member> members;
  for (std::uint64_t n = 0; n < total; ++n) {
    const std::uint64_t roll = below(100);
    enum { Edit, Undo, Redo, Tag, Untag } kind = Edit;
    // An undo is often followed by its redo: without that, edits would clear
    // almost every undone rev before a redo could name it.
    if (tags_only) {
      kind = n == 0 ? Edit : Tag;
    } else if (!undone.empty() && below(100) < 40) {
      kind = Redo;
    } else if (roll < 5 && !done.empty()) {
      kind = Undo;
    } else if (roll >= 7 && roll < 9 && reached > 0) {
      kind = Tag;
    } else if (roll == 9 && !tagged.empty()) {
      kind = Untag;
    }

    std::uint64_t rev = 0;
    std::string kind_text;
    std::string label;
    switch (kind) {
      case Edit:
        rev = ++reached;
        done.push_back(rev);
        undone.clear();
        kind_text = "\"edit\"";
        label = std::string(kVerbs[below(kVerbs.size())]) + " " + kThings[below(kThings.size())];
        if (below(5) == 0) {
          label += " and " + std::string(kThings[below(kThings.size())]);
        }
        break;
      case Undo: {
        const std::uint64_t of = done.back();
        done.pop_back();
        rev = ++reached;
        undone.push_back(rev);
        kind_text = "{\"undo\":{\"of\":" + std::to_string(of) + "}}";
        label = "undo r" + std::to_string(of);
        break;
      }
      case Redo: {
        const std::uint64_t of = undone.back();
        undone.pop_back();
        rev = ++reached;
        done.push_back(rev);
        kind_text = "{\"redo\":{\"of\":" + std::to_string(of) + "}}";
        label = "redo r" + std::to_string(of);
        break;
      }
      case Tag:
        rev = reached - std::min<std::uint64_t>(reached - 1, below(50));
        label = kTags[below(kTags.size())];
        if (tags_only) {
          char name[32];
          std::snprintf(name, sizeof name, "v%09llu", static_cast<unsigned long long>(descending ? total - n : n));
          rev = 1;
          label = name;
        }
        tagged.emplace_back(rev, label);
        kind_text = "\"tag\"";
        break;
      case Untag: {
        const std::size_t at = below(tagged.size());
        rev = tagged[at].first;
        label = tagged[at].second;
        tagged[at] = tagged.back();
        tagged.pop_back();
        kind_text = "\"untag\"";
        break;
      }
    }
    if (kind == Edit || kind == Undo || kind == Redo) {
      std::array<std::uint8_t, 32> bytes{};
      for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
      stamp = hex(bytes.data());
    }
    wall += 1000 + below(120000);
    const bool spaced = below(10) == 0 || all_editor;
    const auto& [author_name, author_id] = kAuthors[below(kAuthors.size())];

    members.clear();
    {
      std::string author = "{\"id\":";
      author += author_id ? "\"" + std::string(author_id) + "\"" : "null";
      author += ",\"name\":";
      json_string(author_name, author);
      author += "}";
      members.push_back({"author", std::move(author)});
    }
    {
      const std::string x = half_steps(static_cast<std::int64_t>(below(8001)) - 4000);
      const std::string y = half_steps(static_cast<std::int64_t>(below(8001)) - 4000);
      static const std::array<const char*, 7> kZoom = {"0.25", "0.5", "0.75", "1.0", "1.25", "1.5", "2.0"};
      const std::string zoom = kZoom[below(kZoom.size())];
      members.push_back({"camera", "{\"x\":" + x + ",\"y\":" + y + ",\"zoom\":" + zoom + "}"});
    }
    members.push_back({"hash", "\"" + stamp + "\""});
    members.push_back({"kind", kind_text});
    {
      std::string text;
      json_string(label, text);
      members.push_back({"label", std::move(text)});
    }
    members.push_back({"parent", "\"" + before + "\""});
    members.push_back({"rev", std::to_string(rev)});
    {
      std::string scope = "[";
      const std::uint64_t count = 1 + below(2);
      for (std::uint64_t i = 0; i < count; ++i) {
        if (i > 0) scope += ",";
        scope += "\"b" + std::to_string(1 + below(400)) + "\"";
      }
      members.push_back({"scope", scope + "]"});
    }
    if (below(20) == 0) {
      members.push_back({"scope_names", "[\"CPU\",\"bus\"]"});
    }
    if (kind != Tag && kind != Untag) {
      const std::uint64_t count = below(5);
      if (count > 0) {
        std::string touched = "[";
        for (std::uint64_t i = 0; i < count; ++i) {
          if (i > 0) touched += ",";
          touched += "\"" + std::string(kRefKinds[below(kRefKinds.size())]) + std::to_string(1 + below(3000)) + "\"";
        }
        members.push_back({"touched", touched + "]"});
      }
    }
    if (below(100) == 0) {
      members.push_back({"truncated", "true"});
    }
    members.push_back({"wall_time", std::to_string(wall)});

    // The members above are in canonical (byte) order.
    canonical.clear();
    editor.clear();
    canonical.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) canonical.push_back(',');
      canonical += '"';
      canonical += members[i].key;
      canonical += "\":";
      canonical += members[i].value;
    }
    canonical.push_back('}');
    before = blake3_hex(canonical);
    const std::string* line = &canonical;
    if (spaced) {
      // Another order (the label first, the rest reversed) and spaces.
      editor += "{\"label\": " + spaced_out(members[4].value);
      for (std::size_t i = members.size(); i-- > 0;) {
        if (members[i].key == "label") continue;
        editor += ", \"";
        editor += members[i].key;
        editor += "\": ";
        editor += spaced_out(members[i].value);
      }
      editor.push_back('}');
      line = &editor;
    }
    std::fwrite(line->data(), 1, line->size(), out);
    std::fputc('\n', out);
  }
  if (std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
