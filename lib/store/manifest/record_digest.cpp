// The digest of a row as written: BLAKE3 of the line when it is the row's
// canonical spelling, else of the canonical bytes of the line's generic value.
// Those bytes are made in one pass over the line without building a value
// tree, by either of two canonicalisers: one over the validating JSON reader,
// which takes any text, and one with a scanner of its own for the spellings
// editors write, which is tried first.
#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "internal/record_parts.hpp"
#include "json/lex.hpp"
#include "json/value.hpp"
#include "store/manifest/record.hpp"

namespace loomstave_store {

namespace json = loomstave_json;
namespace lex = loomstave_json::lex;
using Member = RowReader::Space::Member;
using record_parts::append_int;

namespace {

// The sort prefix of a key: comparing prefixes as numbers compares the keys
// bytewise, unless they are equal (then the keys decide).
std::uint64_t prefix_of(std::string_view key) noexcept {
  std::uint64_t v = 0;
  const std::size_t n = std::min<std::size_t>(key.size(), 8);
  for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{static_cast<unsigned char>(key[i])} << (56 - 8 * i);
  return v;
}

// Ends an object whose members (from `base` on) have had their values written
// to `out` from `start` on, in the order they came: puts them in key order (a
// repeated key keeps its last value) and drops the members.
void close_object(std::string& out, const std::string& keys, std::vector<Member>& members, std::size_t base,
                  std::size_t start) {
  const auto first = members.begin() + static_cast<std::ptrdiff_t>(base);
  const auto key_of = [&keys](const Member& m) { return std::string_view(keys.data() + m.key_at, m.key_len); };
  const auto before = [&key_of](const Member& a, const Member& b) {
    return a.prefix != b.prefix ? a.prefix < b.prefix : key_of(a) < key_of(b);
  };
  // Objects are small: a stable insertion sort needs no buffer.
  for (auto it = first + (first != members.end()); it < members.end(); ++it) {
    const Member m = *it;
    auto hole = it;
    for (; hole != first && before(m, *(hole - 1)); --hole) *hole = *(hole - 1);
    *hole = m;
  }
  // Lay out the sorted members after the raw values, then move them down.
  const std::size_t laid = out.size();
  out.push_back('{');
  bool first_member = true;
  for (auto it = first; it != members.end(); ++it) {
    if (it + 1 != members.end() && it->prefix == (it + 1)->prefix && key_of(*it) == key_of(*(it + 1)))
      continue;  // last one wins
    if (!first_member) out.push_back(',');
    first_member = false;
    write_canonical_string(key_of(*it), out);
    out.push_back(':');
    out.append(out, it->value_at, it->value_len);
  }
  out.push_back('}');
  out.erase(start, laid - start);
  members.resize(base);
}

// Any text, through the JSON reader: every byte validated, the reader's error
// for text that is not JSON. The result equals write_canonical of the text's
// generic value.
class AnyTextCanonicaliser {
 public:
  AnyTextCanonicaliser(std::string_view text, RowReader::Space& space) noexcept
      : reader_(text), scratch_(space.scratch), keys_(space.keys), members_(space.members) {
    keys_.clear();
    members_.clear();
  }

  json::Status run(std::string& out) {
    if (auto s = value(out); !s) return s;
    return reader_.finish();
  }

 private:
  json::Status value(std::string& out) {
    auto type = reader_.peek();
    if (!type) return std::unexpected(std::move(type.error()));
    switch (*type) {
      case json::Type::Null: {
        if (auto null = reader_.null_if_present(); !null) return std::unexpected(std::move(null.error()));
        out.append("null", 4);
        return {};
      }
      case json::Type::Bool: {
        auto b = reader_.boolean();
        if (!b) return std::unexpected(std::move(b.error()));
        out += *b ? "true" : "false";
        return {};
      }
      case json::Type::Number: {
        auto n = reader_.number("a number");
        if (!n) return std::unexpected(std::move(n.error()));
        switch (n->kind) {
          case json::Number::Kind::Unsigned: append_int(n->u, out); break;
          case json::Number::Kind::Signed: append_int(n->i, out); break;
          case json::Number::Kind::Float: write_canonical_float(n->f, out); break;
        }
        return {};
      }
      case json::Type::String: {
        auto s = reader_.string(scratch_);
        if (!s) return std::unexpected(std::move(s.error()));
        write_canonical_string(*s, out);
        return {};
      }
      case json::Type::Array: {
        if (auto s = reader_.begin_array(); !s) return s;
        out.push_back('[');
        bool first = true;
        for (;;) {
          auto more = reader_.element();
          if (!more) return std::unexpected(std::move(more.error()));
          if (!*more) break;
          if (!first) out.push_back(',');
          first = false;
          if (auto s = value(out); !s) return s;
        }
        out.push_back(']');
        return {};
      }
      case json::Type::Object: return object(out);
    }
    return {};
  }

  json::Status object(std::string& out) {
    if (auto s = reader_.begin_object(); !s) return s;
    const std::size_t base = members_.size();
    const std::size_t keys_base = keys_.size();
    const std::size_t start = out.size();
    for (;;) {
      auto key = reader_.key(scratch_);
      if (!key) return std::unexpected(std::move(key.error()));
      if (!*key) break;
      Member m{keys_.size(), (*key)->size(), 0, 0, prefix_of(**key)};
      keys_.append(**key);
      m.value_at = out.size();
      if (auto s = value(out); !s) return s;
      m.value_len = out.size() - m.value_at;
      members_.push_back(m);
    }
    close_object(out, keys_, members_, base, start);
    keys_.resize(keys_base);
    return {};
  }

  json::Reader reader_;
  std::string& scratch_;
  std::string& keys_;
  std::vector<Member>& members_;
};

// The common spellings, by a scanner of its own: no reader state, and values
// without escapes copied as they stand. It takes only well-formed text and
// gives up (false) on anything it does not handle, such as \u escapes other
// than those of the canonical form, deep nesting or numbers the reader would
// refuse, leaving those to the AnyTextCanonicaliser.
class CommonTextCanonicaliser {
 public:
  CommonTextCanonicaliser(std::string_view text, RowReader::Space& space) noexcept
      : p_(text.data()),
        end_(text.data() + text.size()),
        scratch_(space.scratch),
        keys_(space.keys),
        members_(space.members) {
    keys_.clear();
    members_.clear();
  }

  bool run(std::string& out) {
    skip_ws();
    if (!value(out, 0)) return false;
    skip_ws();
    return p_ == end_;
  }

 private:
  // Well inside the general reader's nesting limit.
  static constexpr int kMaxDepth = 64;

  [[nodiscard]] std::size_t left() const noexcept { return static_cast<std::size_t>(end_ - p_); }
  void skip_ws() noexcept { p_ += lex::skip_ws(p_, 0, left()); }

  bool value(std::string& out, int depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{': return depth < kMaxDepth && object(out, depth + 1);
      case '[': return depth < kMaxDepth && array(out, depth + 1);
      case '"': {
        std::string_view s;
        bool escaped = false;
        const char* const start = p_;
        if (!string(s, escaped)) return false;
        if (escaped)
          write_canonical_string(s, out);
        else  // nothing in it needs an escape: the text is canonical
          out.append(start, static_cast<std::size_t>(p_ - start));
        return true;
      }
      case 't': return word("true", out);
      case 'f': return word("false", out);
      case 'n': return word("null", out);
      default: return number(out);
    }
  }

  template <std::size_t N>
  bool word(const char (&literal)[N], std::string& out) {
    constexpr std::size_t n = N - 1;
    if (left() < n || std::memcmp(p_, literal, n) != 0) return false;
    p_ += n;
    out.append(literal, n);
    return true;
  }

  // At '"': the string's bytes, viewing the text when it holds no escape,
  // else scratch_ (valid until the next string).
  bool string(std::string_view& result, bool& escaped) {
    const std::size_t close = record_parts::scan_string(p_, 1, left(), true, scratch_, escaped);
    if (close == left()) return false;
    result = escaped ? std::string_view(scratch_) : std::string_view(p_ + 1, close - 1);
    p_ += close + 1;
    return true;
  }

  bool number(std::string& out) {
    lex::NumberText t;
    const lex::NumberEnd end = lex::scan_number(p_, 0, left(), t);
    if (end.kind != lex::NumberEnd::Kind::Number) return false;
    const char* const start = p_;
    p_ += end.at;
    if (!t.is_float && t.fits) {
      // An integer that fits is written as it stands (JSON has no leading
      // zeros); -0 and integers beyond the 64-bit ranges are floats.
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!t.negative || (t.mantissa != 0 && t.mantissa <= kMinMagnitude)) {
        out.append(start, end.at);
        return true;
      }
    }
    double d = 0;
    if (!lex::to_double(start, 0, end.at, t, d)) return false;
    write_canonical_float(d, out);
    return true;
  }

  bool array(std::string& out, int depth) {
    ++p_;
    out.push_back('[');
    skip_ws();
    if (p_ != end_ && *p_ == ']') {
      ++p_;
      out.push_back(']');
      return true;
    }
    for (;;) {
      if (!value(out, depth)) return false;
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == ']') break;
      if (*p_ != ',') return false;
      ++p_;
      out.push_back(',');
      skip_ws();
    }
    ++p_;
    out.push_back(']');
    return true;
  }

  bool object(std::string& out, int depth) {
    ++p_;
    skip_ws();
    if (p_ != end_ && *p_ == '}') {
      ++p_;
      out.append("{}", 2);
      return true;
    }
    const std::size_t base = members_.size();
    const std::size_t keys_base = keys_.size();
    const std::size_t start = out.size();
    for (;;) {
      if (p_ == end_ || *p_ != '"') return false;
      std::string_view key;
      bool escaped = false;
      if (!string(key, escaped)) return false;
      Member m{keys_.size(), key.size(), 0, 0, prefix_of(key)};
      keys_.append(key);
      skip_ws();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_ws();
      m.value_at = out.size();
      if (!value(out, depth)) return false;
      m.value_len = out.size() - m.value_at;
      members_.push_back(m);
      skip_ws();
      if (p_ == end_) return false;
      if (*p_ == '}') break;
      if (*p_ != ',') return false;
      ++p_;
      skip_ws();
    }
    ++p_;
    close_object(out, keys_, members_, base, start);
    keys_.resize(keys_base);
    return true;
  }

  const char* p_;
  const char* end_;
  std::string& scratch_;
  std::string& keys_;
  std::vector<Member>& members_;
};

// The canonical bytes of every row open with this.
constexpr std::string_view kCanonicalOpening = "{\"author\":{\"id\":";

// The canonical bytes of the line's generic value, in space.canonical.
std::string_view canonicalise_line(std::string_view line, RowReader::Space& space) {
  std::string& out = space.canonical;
  out.clear();
  if (record_parts::canonicalise_common(line, space, out)) return out;
  out.clear();
  if (!record_parts::canonicalise_any(line, space, out)) {
    // Not reached for a line that was read as a row; the generic reader
    // decides what it would have said.
    auto value = json::parse(line);
    out.clear();
    if (value)
      write_canonical(*value, out);
    else
      out.assign(line);
  }
  return out;
}

}  // namespace

json::Status record_parts::canonicalise_any(std::string_view text, RowReader::Space& space, std::string& out) {
  return AnyTextCanonicaliser(text, space).run(out);
}

bool record_parts::canonicalise_common(std::string_view text, RowReader::Space& space, std::string& out) {
  return CommonTextCanonicaliser(text, space).run(out);
}

namespace {

// The canonical bytes of most rows fit this: they are laid out on the stack,
// not in an allocated string.
constexpr std::size_t kRowOnStack = 4096;

// then(the row's canonical bytes), laid out on the stack when they fit, else
// in `spare`.
template <class Then>
Digest with_canonical_bytes(const Row& row, std::string& spare, Then&& then) {
  if (record_parts::canonical_room(row) <= kRowOnStack) {
    char bytes[kRowOnStack];
    const char* end = record_parts::put_row(bytes, row);
    return then(std::string_view(bytes, static_cast<std::size_t>(end - bytes)));
  }
  spare.clear();
  append_canonical_bytes(row, spare);
  return then(std::string_view(spare));
}

}  // namespace

Digest RowReader::digest_as_written(const Row& row, Spelling spelling, std::string_view line) {
  switch (spelling) {
    case Spelling::Canonical: return Digest::of(line);
    case Spelling::OfTheRow:
      return with_canonical_bytes(row, space_.canonical, [](std::string_view bytes) { return Digest::of(bytes); });
    case Spelling::Other: break;
  }
  return Digest::of(canonicalise_line(line, space_));
}

Digest RowReader::digest_as_written(const Row& row, std::string_view line) {
  // The canonical bytes of a row are the canonical form of their own generic
  // value, so a line equal to them is digested as it stands.
  if (!line.starts_with(kCanonicalOpening)) return Digest::of(canonicalise_line(line, space_));
  return with_canonical_bytes(row, space_.canonical, [&](std::string_view bytes) {
    return bytes == line ? Digest::of(line) : Digest::of(canonicalise_line(line, space_));
  });
}

Digest digest_as_written(const Row& row, std::string_view line) {
  RowReader reader;
  return reader.digest_as_written(row, line);
}

}  // namespace loomstave_store
