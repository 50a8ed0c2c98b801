// The entities of a diagram: blocks, pins, routes, route labels, texts, areas
// and placed images, with their Label and Icon parts.
//
// Every field has a default (no entity field is required) and every record is
// read by the record rules of values.hpp. Entities refer to each other only by
// identifier; those references are kept as read, never resolved or checked.
// Once read, an entity is immutable and shared through
// std::shared_ptr<const T>.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "doc/geometry.hpp"
#include "doc/hash.hpp"
#include "doc/id.hpp"
#include "doc/values.hpp"
#include "json/reader.hpp"

namespace loomstave_doc {

// "struct Label"
struct Label {
  std::string name;
  LabelSide side = LabelSide::Top;
  FracVal offset;
  bool hidden = false;
  friend bool operator==(const Label&, const Label&) = default;
};

// "struct Icon". The all-zero asset hash (the default) means no icon.
struct Icon {
  Hash<AssetKind> asset;
  ScreenRect rect;
  friend bool operator==(const Icon&, const Icon&) = default;
};

// "struct Block"
struct Block {
  Id<BlockKind> parent;
  GridRect rect;
  bool locked = false;
  Role role = Role::Accent0;
  Icon icon;
  Label title;
  Label type_label;
  friend bool operator==(const Block&, const Block&) = default;
};

// "struct Pin"
struct Pin {
  Id<BlockKind> owner;
  std::string name;
  std::string type_name;
  std::string tag;
  bool tag_hidden = false;
  GridRect rect;
  PinSlot slot;
  PinDir dir = PinDir::Input;
  Role port_accent = Role::Accent0;
  bool flip_lr = false;
  friend bool operator==(const Pin&, const Pin&) = default;
};

// "struct Route"
struct Route {
  Id<BlockKind> owner;
  std::string name;
  Role role = Role::Accent0;
  std::vector<Waypoint> waypoints;
  Id<PinKind> from;
  Id<PinKind> to;
  friend bool operator==(const Route&, const Route&) = default;
};

// "struct RouteLabel"
struct RouteLabel {
  Id<RouteKind> owner;
  FracVal pos;
  friend bool operator==(const RouteLabel&, const RouteLabel&) = default;
};

// "struct Text"
struct Text {
  Id<BlockKind> owner;
  std::string text;
  GridPoint pos;
  Role role = Role::Accent0;
  std::optional<std::uint32_t> width;  // JSON null also means absent; no range check
  friend bool operator==(const Text&, const Text&) = default;
};

// "struct Area"
struct Area {
  Id<BlockKind> owner;
  GridRect rect;
  Role role = Role::Accent0;
  Label title;
  friend bool operator==(const Area&, const Area&) = default;
};

// "struct Image"
struct Image {
  Id<BlockKind> owner;
  Hash<AssetKind> asset;
  ScreenRect rect;
  friend bool operator==(const Image&, const Image&) = default;
};

// --- reading (record rules in values.hpp) ---

loomstave_json::Status read_value(ReadContext& cx, Label& out);
loomstave_json::Status read_value(ReadContext& cx, Icon& out);
loomstave_json::Status read_value(ReadContext& cx, Block& out);
loomstave_json::Status read_value(ReadContext& cx, Pin& out);
loomstave_json::Status read_value(ReadContext& cx, Route& out);
loomstave_json::Status read_value(ReadContext& cx, RouteLabel& out);
loomstave_json::Status read_value(ReadContext& cx, Text& out);
loomstave_json::Status read_value(ReadContext& cx, Area& out);
loomstave_json::Status read_value(ReadContext& cx, Image& out);
// A JSON array of waypoint records.
loomstave_json::Status read_value(ReadContext& cx, std::vector<Waypoint>& out);

}  // namespace loomstave_doc
