/*
 * Builds a container for tests: packed revs and artwork go to disk as they are added, while the
 * log's rows gather in memory until write() puts them in manifest.jsonl. Rows made by edit, undo,
 * redo, tag and untag pass through append(), which links each to the one before by a BLAKE3 digest
 * and keeps the running digest, the last rev's stamp and the highest-numbered default for the next
 * call. With no root, only the text is built and no file is written. line(), torn() and chain_to()
 * leave that path on purpose, to make logs append() would not.
 */
#include "support/container_builder.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include "blake3.h"
#include "support/run.hpp"

namespace loomstave_test {

namespace {

std::string list(const std::vector<std::string>& items, bool editor) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out += editor ? ", " : ",";
    }
    out += ContainerBuilder::json_string(items[i]);
  }
  return out + "]";
}

using Members = std::vector<std::pair<std::string, std::string>>;

// Canonical: keys in byte order, no white space. Editor: reverse byte order,
// ": " and ", ".
std::string object(Members members, bool editor) {
  // Sorting here lets append() list members in any order and add extras at the end. A repeated key
  // is kept, both copies side by side, ordered by value.
  std::sort(members.begin(), members.end());
  if (editor) {
    std::reverse(members.begin(), members.end());
  }
  std::string out = "{";
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i > 0) {
      out += editor ? ", " : ",";
    }
    out += ContainerBuilder::json_string(members[i].first);
    out += editor ? ": " : ":";
    out += members[i].second;
  }
  return out + "}";
}

std::string pack(std::string_view bytes, Packing packing) {
  switch (packing) {
    case Packing::Gzip: return ContainerBuilder::gzip(bytes);
    case Packing::Zstd: return ContainerBuilder::zstd(bytes);
    case Packing::None: break;
  }
  return std::string(bytes);
}

std::string filter(const std::vector<std::string>& argv, std::string_view input) {
  RunOptions options;
  options.input = std::string(input);
  Outcome outcome = run(argv, options);
  // Without this check a failing tool would leave empty or partial output to be stamped as if it
  // were a packed rev.
  if (outcome.status != 0) {
    throw std::runtime_error(argv[0] + " failed: " + outcome.err);
  }
  return outcome.out;
}

}  // namespace

ContainerBuilder::ContainerBuilder(std::string root) : root_(std::move(root)), before_(genesis_hex()) {
  std::filesystem::create_directories(root_ + "/revs");
  std::filesystem::create_directories(root_ + "/assets");
}

ContainerBuilder::ContainerBuilder() : before_(genesis_hex()) {}

std::string ContainerBuilder::genesis_hex() { return blake3_hex("loomstave.manifest.v1"); }

std::string ContainerBuilder::blake3_hex(std::string_view bytes) {
  blake3_hasher hasher;
  blake3_hasher_init(&hasher);
  blake3_hasher_update(&hasher, bytes.data(), bytes.size());
  std::uint8_t out[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, out, BLAKE3_OUT_LEN);
  return hex_of(out, BLAKE3_OUT_LEN);
}

std::string ContainerBuilder::json_string(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "\"";
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0x08: out += "\\b"; break;
      case 0x09: out += "\\t"; break;
      case 0x0A: out += "\\n"; break;
      case 0x0C: out += "\\f"; break;
      case 0x0D: out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kDigits[byte >> 4]);
          out.push_back(kDigits[byte & 15]);
        } else {
          out.push_back(ch);
        }
    }
  }
  return out + "\"";
}

// With -n no name or time goes into the header, so packing the same bytes again with the same tool
// gives the same stamp.
std::string ContainerBuilder::gzip(std::string_view bytes) { return filter({"gzip", "-n", "-c"}, bytes); }

std::string ContainerBuilder::zstd(std::string_view bytes) { return filter({"zstd", "-q", "-c"}, bytes); }

std::string ContainerBuilder::rev_entry(std::uint64_t rev, Packing packing) {
  std::string number = std::to_string(rev);
  // Rev 27 becomes 000027, and a rev of seven digits keeps them all. The test also keeps the
  // unsigned subtraction from wrapping for such a number.
  if (number.size() < 6) {
    number.insert(0, 6 - number.size(), '0');
  }
  return "revs/" + number + (packing == Packing::Zstd ? ".json.zst" : ".json.gz");
}

std::string ContainerBuilder::rev_file(std::uint64_t rev, std::string_view document, Packing packing) {
  // Packing::None writes no file even with a root: the stamp is then of the bare document, and a
  // caller that stores its own bytes gives their digest in the commit's hash.
  if (root_.empty() || packing == Packing::None) {
    return blake3_hex(document);
  }
  // The stamp covers the bytes as stored, after packing, not the document inside.
  const std::string bytes = pack(document, packing);
  write_file(root_ + "/" + rev_entry(rev, packing), bytes);
  return blake3_hex(bytes);
}

std::string ContainerBuilder::asset(std::string_view bytes, ArtFormat format) {
  std::string hash = blake3_hex(bytes);
  if (!root_.empty()) {
    write_file(root_ + "/assets/" + hash + (format == ArtFormat::Svg ? ".svg" : ".png"), std::string(bytes));
  }
  return hash;
}

ContainerBuilder& ContainerBuilder::append(std::string kind_canonical, std::string kind_editor, std::uint64_t rev,
                                           bool creates, const Commit& c, std::string_view document, Packing packing) {
  const bool editor = c.spelling == Spelling::Editor;
  // A row that creates no rev repeats the stamp of the last rev added, whichever rev it names:
  // after two edits, tag(1) carries rev 2's stamp. A hash given in the commit changes its own row
  // only, not stamp_.
  if (creates) {
    stamp_ = rev_file(rev, document, packing);
  } else if (stamp_.empty()) {
    stamp_ = blake3_hex("");  // the stamp of rev 0
  }
  auto build = [&](bool spaced) {
    Members author{{"id", c.author_id ? json_string(*c.author_id) : "null"}, {"name", json_string(c.author)}};
    Members camera{{"x", c.x}, {"y", c.y}, {"zoom", c.zoom}};
    Members members{
        {"author", object(author, spaced)},
        {"camera", object(camera, spaced)},
        {"hash", json_string(c.hash.value_or(stamp_))},
        {"kind", spaced ? kind_editor : kind_canonical},
        {"label", json_string(c.label)},
        {"parent", json_string(c.parent.value_or(before_))},
        {"rev", std::to_string(rev)},
        {"scope", list(c.scope, spaced)},
        {"wall_time", std::to_string(c.wall_time)},
    };
    if (!c.scope_names.empty()) {
      members.emplace_back("scope_names", list(c.scope_names, spaced));
    }
    if (!c.touched.empty()) {
      members.emplace_back("touched", list(c.touched, spaced));
    }
    if (c.truncated) {
      members.emplace_back("truncated", "true");
    }
    // Extra values go in as raw JSON, so the caller must quote and escape them.
    for (const auto& member : c.extra) {
      members.push_back(member);
    }
    return object(std::move(members), spaced);
  };
  // The canonical spelling is built even for an editor row, because the digest below is taken over
  // it.
  const std::string canonical = build(false);
  std::string written = editor ? build(true) : canonical;
  rows_.push_back(written);
  text_ += written;
  text_ += c.crlf ? "\r\n" : "\n";
  // Hashed without the line ending and with any overrides in place, so neither spacing nor CRLF
  // alters the next row's parent, and a row given a wrong parent is still the one its successor
  // links to.
  before_ = blake3_hex(canonical);
  digests_.push_back(before_);
  // A rev number given in the commit moves the count: after an edit with rev 7 the next default is
  // 8. Tags leave it alone.
  if (creates) {
    reached_ = rev;
  }
  return *this;
}

ContainerBuilder& ContainerBuilder::edit(Commit commit, std::string_view document, Packing packing) {
  const std::uint64_t rev = commit.rev.value_or(reached_ + 1);
  return append("\"edit\"", "\"edit\"", rev, true, commit, document, packing);
}

// An undo is a new rev with its own document; `of` appears only in the kind. Both spellings are
// passed because object() copies values unchanged and would not space the nested braces.
ContainerBuilder& ContainerBuilder::undo(std::uint64_t of, Commit commit, std::string_view document, Packing packing) {
  const std::uint64_t rev = commit.rev.value_or(reached_ + 1);
  return append("{\"undo\":{\"of\":" + std::to_string(of) + "}}", "{\"undo\": {\"of\": " + std::to_string(of) + "}}",
                rev, true, commit, document, packing);
}

ContainerBuilder& ContainerBuilder::redo(std::uint64_t of, Commit commit, std::string_view document, Packing packing) {
  const std::uint64_t rev = commit.rev.value_or(reached_ + 1);
  return append("{\"redo\":{\"of\":" + std::to_string(of) + "}}", "{\"redo\": {\"of\": " + std::to_string(of) + "}}",
                rev, true, commit, document, packing);
}

// The label argument replaces the commit's, while a rev set in the commit wins over the rev
// argument.
ContainerBuilder& ContainerBuilder::tag(std::uint64_t rev, std::string label, Commit commit) {
  commit.label = std::move(label);
  return append("\"tag\"", "\"tag\"", commit.rev.value_or(rev), false, commit, {}, Packing::None);
}

ContainerBuilder& ContainerBuilder::untag(std::uint64_t rev, std::string label, Commit commit) {
  commit.label = std::move(label);
  return append("\"untag\"", "\"untag\"", commit.rev.value_or(rev), false, commit, {}, Packing::None);
}

// The text goes in unescaped and outside the chain: before_, rows_ and digests_ stay as they were,
// so the next row links past this line unless chain_to() is called first.
ContainerBuilder& ContainerBuilder::line(std::string_view text) {
  text_ += text;
  text_ += '\n';
  return *this;
}

ContainerBuilder& ContainerBuilder::chain_to(std::string hex_digest) {
  before_ = std::move(hex_digest);
  return *this;
}

// No newline is added, so anything appended afterwards would continue the same line.
ContainerBuilder& ContainerBuilder::torn(std::string_view bytes) {
  text_ += bytes;
  return *this;
}

const std::string& ContainerBuilder::write() const {
  if (root_.empty()) {
    throw std::logic_error("a text-only builder has no container to write");
  }
  write_file(root_ + "/manifest.jsonl", text_);
  return root_;
}

// The revs are zstd-packed, and the closing tag names rev 1 but carries the last rev's stamp; with
// three revs that is rev 3's.
void write_legacy_container(const std::string& root, std::uint64_t revs) {
  ContainerBuilder builder(root);
  for (std::uint64_t rev = 1; rev <= revs; ++rev) {
    builder.edit({}, R"({"version":3,"name":"rev )" + std::to_string(rev) + R"("})", Packing::Zstd);
  }
  builder.tag(1, "v1").write();
}

}  // namespace loomstave_test
