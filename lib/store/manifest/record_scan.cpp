// Reading a line spelled canonically, and the spellings editors write.
//
// Almost every manifest line is the canonical spelling of its row. The
// canonical scanner accepts exactly those lines, byte for byte, and builds the
// row in the same pass: member names and punctuation are matched as fixed
// text, and each value is accepted only in the spelling the canonical writer
// gives it. Any other byte makes it give up, and the line goes on to the
// editor's scanner and then to the general reader, which also words every
// error. A line it accepts therefore reads to the same row as the general
// reader gives and equals the canonical bytes of that row. The editor's
// scanner is built from the same value readers, loosened where an editor's
// spelling may differ.
#include <cmath>
#include <cstring>

#include "internal/record_parts.hpp"
#include "json/lex.hpp"
#include "store/manifest/record.hpp"

namespace loomstave_store {

namespace lex = loomstave_json::lex;
namespace doc = loomstave_doc;
using record_parts::Field;

namespace {

class CanonicalScan {
 public:
  explicit CanonicalScan(std::string_view line) noexcept : p_(line.data()), end_(line.data() + line.size()) {}

  [[nodiscard]] bool at_end() const noexcept { return p_ == end_; }

  // Fixed text.
  template <std::size_t N>
  bool text(const char (&literal)[N]) noexcept {
    constexpr std::size_t n = N - 1;
    if (static_cast<std::size_t>(end_ - p_) < n || std::memcmp(p_, literal, n) != 0) return false;
    p_ += n;
    return true;
  }

  // An unsigned integer: "0" or digits without a leading zero, fitting 64 bits.
  bool u64(std::uint64_t& out) noexcept {
    lex::NumberText t;
    const std::size_t end = number(t);
    if (end == 0 || t.negative || t.is_float || !t.fits) return false;
    out = t.mantissa;
    p_ += end;
    return true;
  }

  // A quoted digest in lowercase hexadecimal.
  bool digest(Digest& out) noexcept {
    if (end_ - p_ < 66 || p_[0] != '"' || p_[65] != '"' || !hex32(p_ + 1, out.bytes)) return false;
    p_ += 66;
    return true;
  }

  // A quoted string as the canonical writer spells it (see
  // record_parts::scan_string); with `any_simple`, the escaped slash is taken
  // too (an editor's spelling; the bytes are what count).
  bool string(std::string& out, bool any_simple = false) {
    if (p_ == end_ || *p_ != '"') return false;
    const std::size_t n = static_cast<std::size_t>(end_ - p_);
    bool escaped = false;
    const std::size_t close = record_parts::scan_string(p_, 1, n, any_simple, out, escaped);
    if (close == n) return false;
    if (!escaped) out.assign(p_ + 1, close - 1);
    p_ += close + 1;
    return true;
  }

  // A camera value: the canonical spelling of a 32-bit float widened to a
  // double, read as the general reader does (the double nearest the text,
  // then narrowed).
  //
  // The plain form [-]I.F with at most 15 significant digits is decided by
  // its layout: it reads as m / 10^k in one correctly rounded division, and
  // since two different decimals of at most 15 significant digits never read
  // as the same double, its digits are the shortest round-trip digits of that
  // double; what is left to check is that the layout is the canonical one.
  // Other texts (exponents, longer digit strings) are compared with the
  // float's canonical spelling.
  bool f32(float& out) noexcept {
    lex::NumberText t;
    double d = 0;
    float f = 0;
    const std::size_t end = narrowed_number(t, d, f);
    if (end == 0) return false;
    const char* const frac = p_ + t.frac_begin;
    const bool zero_int = p_[t.int_begin] == '0';
    const bool plain = t.frac_len > 0 && t.frac_begin + t.frac_len == end &&
                       (zero_int ? t.frac_len <= 15 : t.int_len + t.frac_len <= 15);
    if (plain) {
      if (t.frac_len > 1 && frac[t.frac_len - 1] == '0') return false;  // a trailing zero
      // 0.0000ddd is the most a plain canonical spelling puts before the digits.
      if (zero_int && t.frac_len >= 5 && std::memcmp(frac, "00000", 5) == 0) return false;
      // The canonical text of the widened float reads back as that double,
      // so a text naming any other double is not it.
      if (static_cast<double>(f) != d) return false;
    } else {
      char buf[record_parts::kFloatRoom];
      const char* w = record_parts::put_float(buf, static_cast<double>(f));
      if (static_cast<std::size_t>(w - buf) != end || std::memcmp(buf, p_, end) != 0) return false;
    }
    out = f;
    p_ += end;
    return true;
  }

  // A quoted block id: "b" and the number without leading zeros.
  bool block_id(doc::Id<doc::BlockKind>& out) noexcept {
    if (!text("\"b")) return false;
    std::uint32_t n;
    if (!id_number(n) || !text("\"")) return false;
    out = doc::Id<doc::BlockKind>(n);
    return true;
  }

  // A quoted reference as EntityRef::append_to spells it.
  bool entity_ref(doc::EntityRef& out) noexcept {
    if (end_ - p_ < 3 || *p_ != '"') return false;
    switch (p_[1]) {
      case 'b': return id_ref<doc::BlockKind>(out, "\"block b");
      case 'p': return id_ref<doc::PinKind>(out, "\"pin p");
      case 'r':
        if (end_ - p_ > 6 && p_[6] == '-') return id_ref<doc::RouteLabelKind>(out, "\"route-label x");
        return id_ref<doc::RouteKind>(out, "\"route r");
      case 't': return id_ref<doc::TextKind>(out, "\"text t");
      case 'i': return id_ref<doc::ImageKind>(out, "\"image i");
      case 'd':
        if (!text("\"document\"")) return false;
        out = doc::EntityRef();
        return true;
      case 'a':
        if (end_ - p_ > 2 && p_[2] == 'r') return id_ref<doc::AreaKind>(out, "\"area a");
        return asset_ref(out);
      default: return false;
    }
  }

  // --- Lines in another spelling ---
  //
  // An editor's line: white space between tokens and members in any order,
  // each value in a spelling this scanner knows (anything else, unknown
  // members and repeated ones included, makes it give up). `of_the_row`
  // tells whether the line's generic value is written canonically as the
  // row's canonical bytes: it is unless the line carries something the row
  // does not keep (an absent author id, an empty optional list, a false
  // `truncated`, a camera value that is not a 32-bit float written as one).
  bool editor_row(Row& row, bool& of_the_row) {
    of_the_row = true;
    skip_ws();
    if (!text("{")) return false;
    std::uint32_t seen = 0;
    skip_ws();
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      const Field field = record_parts::field_of(k);
      if (field == Field::Unknown || (seen & record_parts::bit(field))) return false;
      seen |= record_parts::bit(field);
      if (!editor_member(field, row, of_the_row)) return false;
      if (!next_member()) break;
    }
    if (!text("}")) return false;
    skip_ws();
    return at_end() && (seen & record_parts::kRequired) == record_parts::kRequired;
  }

 private:
  // The first byte from p on that a string reader must look at; end_ when
  // there is none.
  [[nodiscard]] const char* find_special(const char* p) const noexcept {
    return p + lex::find_stop<lex::Stop::StringSpecial>(p, 0, static_cast<std::size_t>(end_ - p));
  }

  // The number at p_, its length (0 when the text there is not one).
  std::size_t number(lex::NumberText& t) const noexcept {
    if (p_ == end_) return 0;
    const lex::NumberEnd end = lex::scan_number(p_, 0, static_cast<std::size_t>(end_ - p_), t);
    return end.kind == lex::NumberEnd::Kind::Number ? end.at : 0;
  }

  // The number at p_ as the general reader reads a camera value: the double
  // nearest the text (`d`) narrowed to a finite 32-bit float (`f`). Its
  // length, or 0 when the text there is not such a number.
  std::size_t narrowed_number(lex::NumberText& t, double& d, float& f) const noexcept {
    const std::size_t end = number(t);
    if (end == 0 || !lex::to_double(p_, 0, end, t, d)) return 0;
    f = static_cast<float>(d);
    return std::isinf(f) ? 0 : end;
  }

  void skip_ws() noexcept { p_ += lex::skip_ws(p_, 0, static_cast<std::size_t>(end_ - p_)); }

  bool editor_member(Field field, Row& row, bool& of_the_row) {
    bool empty = false;
    switch (field) {
      case Field::Rev: return u64(row.rev);
      case Field::WallTime: return u64(row.wall_time);
      case Field::Kind: return editor_kind(row.kind);
      case Field::Author: return editor_author(row.author, of_the_row);
      case Field::Label: return string(row.label, true);
      case Field::Scope:
        return list(empty, [&] {
          doc::Id<doc::BlockKind> id;
          if (!block_id(id)) return false;
          row.scope.push_back(id);
          return true;
        });
      case Field::ScopeNames:
        if (!list(empty, [&] { return string(row.scope_names.emplace_back(), true); })) return false;
        if (empty) of_the_row = false;
        return true;
      case Field::Camera: return editor_camera(row.camera, of_the_row);
      case Field::Touched:
        if (!list(empty, [&] {
              doc::EntityRef ref;
              if (!entity_ref(ref)) return false;
              row.touched.push_back(ref);
              return true;
            }))
          return false;
        if (empty) of_the_row = false;
        return true;
      case Field::Truncated:
        if (text("true")) {
          row.truncated = true;
          return true;
        }
        if (text("false")) {
          row.truncated = false;
          of_the_row = false;
          return true;
        }
        return false;
      case Field::Hash: return digest(row.hash);
      case Field::Parent: return digest(row.parent);
      case Field::Unknown: break;
    }
    return false;
  }

  // A member name without escapes, its colon and the white space around.
  bool key(std::string_view& k) noexcept {
    if (p_ == end_ || *p_ != '"') return false;
    const char* const begin = p_ + 1;
    const char* q = find_special(begin);
    if (q == end_ || *q != '"') return false;
    k = std::string_view(begin, static_cast<std::size_t>(q - begin));
    p_ = q + 1;
    skip_ws();
    if (!text(":")) return false;
    skip_ws();
    return true;
  }

  // After a member's value: true past a comma (and white space), false at
  // anything else (the caller expects the closing brace).
  bool next_member() noexcept {
    skip_ws();
    if (p_ != end_ && *p_ == ',') {
      ++p_;
      skip_ws();
      return true;
    }
    return false;
  }

  template <class Each>
  bool list(bool& empty, Each&& each) {
    if (!text("[")) return false;
    skip_ws();
    empty = text("]");
    if (empty) return true;
    for (;;) {
      if (!each()) return false;
      skip_ws();
      if (text(",")) {
        skip_ws();
        continue;
      }
      return text("]");
    }
  }

  bool editor_kind(RowKind& kind) noexcept {
    if (text("\"edit\"")) {
      kind = RowKind::Edit{};
      return true;
    }
    if (text("\"tag\"")) {
      kind = RowKind::Tag{};
      return true;
    }
    if (text("\"untag\"")) {
      kind = RowKind::Untag{};
      return true;
    }
    // {"undo": {"of": N}} and {"redo": {"of": N}}; the unit kinds' object
    // forms are left to the general reader.
    if (!text("{")) return false;
    skip_ws();
    std::string_view k;
    if (!key(k) || (k != "undo" && k != "redo") || !text("{")) return false;
    skip_ws();
    std::string_view of_key;
    std::uint64_t of;
    if (!key(of_key) || of_key != "of" || !u64(of)) return false;
    skip_ws();
    if (!text("}")) return false;
    skip_ws();
    if (!text("}")) return false;
    if (k == "undo")
      kind = RowKind::Undo{of};
    else
      kind = RowKind::Redo{of};
    return true;
  }

  bool editor_author(Identity& author, bool& of_the_row) {
    if (!text("{")) return false;
    skip_ws();
    bool have_name = false;
    bool have_id = false;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      if (k == "name") {
        if (have_name || !string(author.name, true)) return false;
        have_name = true;
      } else if (k == "id") {
        if (have_id) return false;
        have_id = true;
        if (text("null")) {
          author.id.reset();
        } else {
          author.id.emplace();
          if (!string(*author.id, true)) return false;
        }
      } else {
        return false;
      }
      if (!next_member()) break;
    }
    if (!text("}") || !have_name) return false;
    if (!have_id) of_the_row = false;
    return true;
  }

  bool editor_camera(Camera& camera, bool& of_the_row) noexcept {
    if (!text("{")) return false;
    skip_ws();
    unsigned have = 0;
    for (;;) {
      std::string_view k;
      if (!key(k)) return false;
      float* slot = nullptr;
      unsigned bit = 0;
      if (k == "x") {
        slot = &camera.x;
        bit = 1;
      } else if (k == "y") {
        slot = &camera.y;
        bit = 2;
      } else if (k == "zoom") {
        slot = &camera.zoom;
        bit = 4;
      } else {
        return false;
      }
      if ((have & bit) || !editor_f32(*slot, of_the_row)) return false;
      have |= bit;
      if (!next_member()) break;
    }
    return text("}") && have == 7;
  }

  // Any JSON number, narrowed as the general reader narrows a camera value.
  bool editor_f32(float& out, bool& of_the_row) noexcept {
    lex::NumberText t;
    double d = 0;
    float f = 0;
    const std::size_t end = narrowed_number(t, d, f);
    if (end == 0) return false;
    // An integer is an integer in the generic value; a float naming another
    // double is written with that double's digits.
    if (!t.is_float || static_cast<double>(f) != d) of_the_row = false;
    out = f;
    p_ += end;
    return true;
  }

  // An id number: "0" or up to ten digits without a leading zero, at most
  // 2^32 - 1.
  bool id_number(std::uint32_t& out) noexcept {
    std::uint64_t v;
    const char* const start = p_;
    if (!u64(v) || p_ - start > 10 || v > 0xffffffffULL) return false;
    out = static_cast<std::uint32_t>(v);
    return true;
  }

  template <class K, std::size_t N>
  bool id_ref(doc::EntityRef& out, const char (&opening)[N]) noexcept {
    std::uint32_t n;
    if (!text(opening) || !id_number(n) || !text("\"")) return false;
    out = doc::EntityRef(doc::Id<K>(n));
    return true;
  }

  bool asset_ref(doc::EntityRef& out) noexcept {
    doc::Hash<doc::AssetKind> h;
    if (!text("\"asset ") || end_ - p_ < 65 || p_[64] != '"' || !hex32(p_, h.bytes)) return false;
    p_ += 65;
    out = doc::EntityRef(h);
    return true;
  }

  // 64 lowercase hexadecimal digits at s.
  static bool hex32(const char* s, std::array<std::uint8_t, 32>& out) noexcept {
    return lex::decode_hex(s, out.size(), out.data(), lex::HexCase::Lower) == 2 * out.size();
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::size_t record_parts::scan_string(const char* s, std::size_t p, std::size_t n, bool slash, std::string& decoded,
                                      bool& escaped) {
  const auto special = [s, n](std::size_t from) { return lex::find_stop<lex::Stop::StringSpecial>(s, from, n); };
  std::size_t run = p;  // the first byte not yet copied to `decoded`
  escaped = false;
  for (p = special(p);; p = special(p)) {
    if (p == n) return n;
    const auto c = static_cast<unsigned char>(s[p]);
    if (c == '"') break;
    if (c == '\\') {
      if (!escaped) decoded.clear();
      escaped = true;
      decoded.append(s + run, p - run);
      if (n - p < 2) return n;
      if (s[p + 1] == 'u') {
        // Only \u00XX, lowercase, for a control byte with no short escape.
        if (n - p < 6 || s[p + 2] != '0' || s[p + 3] != '0' || (s[p + 4] != '0' && s[p + 4] != '1')) return n;
        const int low = lex::hex_value<lex::HexCase::Lower>(static_cast<unsigned char>(s[p + 5]));
        if (low < 0) return n;
        const auto v = static_cast<unsigned>((s[p + 4] == '1' ? 16 : 0) + low);
        if (v == 0x08 || v == 0x09 || v == 0x0a || v == 0x0c || v == 0x0d) return n;
        decoded.push_back(static_cast<char>(v));
        p += 6;
      } else {
        const char byte = lex::short_escape(s[p + 1]);
        if (byte == '\0' || (byte == '/' && !slash)) return n;
        decoded.push_back(byte);
        p += 2;
      }
      run = p;
    } else if (c < 0x20) {
      return n;
    } else {
      const lex::Utf8 u = lex::decode_utf8(s + p, n - p);
      if (u.kind != lex::Utf8::Kind::Valid) return n;
      p += u.length;
    }
  }
  if (escaped) decoded.append(s + run, p - run);
  return p;
}

bool record_parts::scan_canonical(std::string_view line, Row& row) {
  CanonicalScan s(line);
  if (!s.text("{\"author\":{\"id\":")) return false;
  if (!s.text("null")) {
    row.author.id.emplace();
    if (!s.string(*row.author.id)) return false;
  }
  if (!s.text(",\"name\":") || !s.string(row.author.name)) return false;
  if (!s.text("},\"camera\":{\"x\":") || !s.f32(row.camera.x) || !s.text(",\"y\":") || !s.f32(row.camera.y) ||
      !s.text(",\"zoom\":") || !s.f32(row.camera.zoom))
    return false;
  if (!s.text("},\"hash\":") || !s.digest(row.hash) || !s.text(",\"kind\":")) return false;
  if (s.text("\"edit\"")) {
    row.kind = RowKind::Edit{};
  } else if (s.text("\"tag\"")) {
    row.kind = RowKind::Tag{};
  } else if (s.text("\"untag\"")) {
    row.kind = RowKind::Untag{};
  } else {
    const bool undo = s.text("{\"undo\":{\"of\":");
    if (!undo && !s.text("{\"redo\":{\"of\":")) return false;
    std::uint64_t of;
    if (!s.u64(of) || !s.text("}}")) return false;
    if (undo)
      row.kind = RowKind::Undo{of};
    else
      row.kind = RowKind::Redo{of};
  }
  if (!s.text(",\"label\":") || !s.string(row.label)) return false;
  if (!s.text(",\"parent\":") || !s.digest(row.parent)) return false;
  if (!s.text(",\"rev\":") || !s.u64(row.rev)) return false;
  if (!s.text(",\"scope\":[")) return false;
  if (!s.text("]")) {
    do {
      doc::Id<doc::BlockKind> id;
      if (!s.block_id(id)) return false;
      row.scope.push_back(id);
    } while (s.text(","));
    if (!s.text("]")) return false;
  }
  // The optional members appear only when they hold something.
  if (s.text(",\"scope_names\":[")) {
    do {
      if (!s.string(row.scope_names.emplace_back())) return false;
    } while (s.text(","));
    if (!s.text("]")) return false;
  }
  if (s.text(",\"touched\":[")) {
    do {
      doc::EntityRef ref;
      if (!s.entity_ref(ref)) return false;
      row.touched.push_back(ref);
    } while (s.text(","));
    if (!s.text("]")) return false;
  }
  if (s.text(",\"truncated\":true")) row.truncated = true;
  return s.text(",\"wall_time\":") && s.u64(row.wall_time) && s.text("}") && s.at_end();
}

bool record_parts::scan_editor(std::string_view line, Row& row, bool& of_the_row) {
  return CanonicalScan(line).editor_row(row, of_the_row);
}

}  // namespace loomstave_store
