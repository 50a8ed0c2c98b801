// Typed entity identifiers ("p7") and references to anything a commit can
// touch ("pin p7", "document", "asset <64 hex digits>").
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "doc/hash.hpp"
#include "json/reader.hpp"

namespace loomstave_doc {

// Kind tags: the prefix letter of the text form, the word used in messages
// and references, and the expectation text of a non-string JSON value.
struct BlockKind {
  static constexpr char prefix = 'b';
  static constexpr std::string_view word = "block";
  static constexpr std::string_view expected = "a block id, spelled \"b7\"";
};
struct PinKind {
  static constexpr char prefix = 'p';
  static constexpr std::string_view word = "pin";
  static constexpr std::string_view expected = "a pin id, spelled \"p7\"";
};
struct RouteKind {
  static constexpr char prefix = 'r';
  static constexpr std::string_view word = "route";
  static constexpr std::string_view expected = "a route id, spelled \"r7\"";
};
struct RouteLabelKind {
  static constexpr char prefix = 'x';
  static constexpr std::string_view word = "route-label";
  static constexpr std::string_view expected = "a route-label id, spelled \"x7\"";
};
struct TextKind {
  static constexpr char prefix = 't';
  static constexpr std::string_view word = "text";
  static constexpr std::string_view expected = "a text id, spelled \"t7\"";
};
struct AreaKind {
  static constexpr char prefix = 'a';
  static constexpr std::string_view word = "area";
  static constexpr std::string_view expected = "a area id, spelled \"a7\"";
};
struct ImageKind {
  static constexpr char prefix = 'i';
  static constexpr std::string_view word = "image";
  static constexpr std::string_view expected = "a image id, spelled \"i7\"";
};

// A text that is not an identifier of the expected kind.
struct BadId {
  std::string text;       // the whole text offered
  std::string_view kind;  // the kind word expected (static)

  // "{quoted text} does not name a {kind} id"
  [[nodiscard]] std::string display() const;
  friend bool operator==(const BadId&, const BadId&) = default;
};

// The number of an identifier text: the prefix letter, then an unsigned 32-bit
// decimal (one optional leading '+', leading zeros allowed, no '-').
[[nodiscard]] std::optional<std::uint32_t> parse_id_number(std::string_view text, char prefix) noexcept;
// Appends the prefix letter and the decimal number.
void append_id(char prefix, std::uint32_t number, std::string& out);

template <class K>
class Id {
 public:
  using Kind = K;

  constexpr Id() = default;
  constexpr explicit Id(std::uint32_t number) noexcept : number_(number) {}

  [[nodiscard]] constexpr std::uint32_t number() const noexcept { return number_; }

  [[nodiscard]] static std::expected<Id, BadId> parse(std::string_view text) {
    auto n = parse_id_number(text, K::prefix);
    if (!n) return std::unexpected(BadId{std::string(text), K::word});
    return Id(*n);
  }
  // The prefix letter and the number: b7, x0.
  [[nodiscard]] std::string display() const {
    std::string out;
    append_to(out);
    return out;
  }
  void append_to(std::string& out) const { append_id(K::prefix, number_, out); }

  friend auto operator<=>(const Id&, const Id&) = default;

 private:
  std::uint32_t number_ = 0;
};

// A text that names nothing a commit can touch.
struct BadEntityRef {
  std::string text;  // the whole text offered

  // "{quoted text} does not name anything a commit can touch"
  [[nodiscard]] std::string display() const;
  friend bool operator==(const BadEntityRef&, const BadEntityRef&) = default;
};

// The document, one entity of any kind, or one artwork asset.
class EntityRef {
 public:
  struct Document {
    friend auto operator<=>(const Document&, const Document&) = default;
  };
  // Alternatives in their fixed order (the variant index is the tag).
  using Value = std::variant<Document, Id<BlockKind>, Id<PinKind>, Id<RouteKind>, Id<RouteLabelKind>, Id<TextKind>,
                             Id<AreaKind>, Id<ImageKind>, Hash<AssetKind>>;

  constexpr EntityRef() = default;  // Document
  template <class T>
    requires std::is_constructible_v<Value, T>
  constexpr EntityRef(T alternative) noexcept : value_(alternative) {}  // NOLINT: implicit by design

  [[nodiscard]] const Value& value() const noexcept { return value_; }
  template <class T>
  [[nodiscard]] const T* get_if() const noexcept {
    return std::get_if<T>(&value_);
  }

  // Exact and case-sensitive: "document", or a kind word, one space and the
  // identifier (or, for "asset", 64 hexadecimal digits in either case).
  [[nodiscard]] static std::expected<EntityRef, BadEntityRef> parse(std::string_view text);
  // "document", "block b12", "asset <64 lowercase hex digits>".
  [[nodiscard]] std::string display() const;
  void append_to(std::string& out) const;

  friend auto operator<=>(const EntityRef&, const EntityRef&) = default;

 private:
  Value value_;
};

// --- reading from JSON ---

// A JSON string holding an identifier of kind K. Another JSON type is an
// invalid type expecting K::expected (a pin id, spelled "p7"); a BadId is
// reported at the string's closing quote.
[[nodiscard]] loomstave_json::Result<std::uint32_t> read_id_number(loomstave_json::Reader& reader, std::string& scratch,
                                                                   char prefix, std::string_view word,
                                                                   std::string_view expected);
[[nodiscard]] loomstave_json::Result<std::uint32_t> id_number_from_key(const loomstave_json::Reader& reader,
                                                                       std::string_view key, char prefix,
                                                                       std::string_view word);

template <class K>
[[nodiscard]] loomstave_json::Result<Id<K>> read_id(loomstave_json::Reader& reader, std::string& scratch) {
  auto n = read_id_number(reader, scratch, K::prefix, K::word, K::expected);
  if (!n) return std::unexpected(std::move(n.error()));
  return Id<K>(*n);
}

// A map key just returned by Reader::key(); a BadId is reported at the key's
// closing quote.
template <class K>
[[nodiscard]] loomstave_json::Result<Id<K>> id_from_key(const loomstave_json::Reader& reader, std::string_view key) {
  // Every key of an entity map and every reference goes through here: the
  // common spelling (the prefix and one to nine digits, which cannot exceed
  // 32 bits) is read inline; anything else is left to the general rule.
  if (key.size() >= 2 && key.size() <= 10 && key[0] == K::prefix) {
    std::uint32_t value = 0;
    std::size_t i = 1;
    for (; i < key.size(); ++i) {
      const auto digit = static_cast<unsigned char>(key[i] - '0');
      if (digit > 9) break;
      value = value * 10 + digit;
    }
    if (i == key.size()) return Id<K>(value);
  }
  auto n = id_number_from_key(reader, key, K::prefix, K::word);
  if (!n) return std::unexpected(std::move(n.error()));
  return Id<K>(*n);
}

// A JSON string holding an entity reference (another type: invalid type,
// expecting "a string"); a BadEntityRef is reported at the closing quote.
[[nodiscard]] loomstave_json::Result<EntityRef> read_entity_ref(loomstave_json::Reader& reader, std::string& scratch);

}  // namespace loomstave_doc
