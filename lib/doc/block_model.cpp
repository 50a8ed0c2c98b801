#include "doc/block_model.hpp"

namespace loomstave_doc {

using loomstave_json::Status;

namespace {

// Field tables, in the order of the array form.
constexpr std::array<Field<Label>, 4> LABEL = {
    field<&Label::name>("name"),
    field<&Label::side>("side"),
    field<&Label::offset>("offset"),
    field<&Label::hidden>("hidden"),
};
constexpr std::array<Field<Icon>, 2> ICON = {
    field<&Icon::asset>("asset"),
    field<&Icon::rect>("rect"),
};
constexpr std::array<Field<Block>, 7> BLOCK = {
    field<&Block::parent>("parent"), field<&Block::rect>("rect"),   field<&Block::locked>("locked"),
    field<&Block::role>("role"),     field<&Block::icon>("icon"),   field<&Block::title>("title"),
    field<&Block::type_label>("type_label"),
};
constexpr std::array<Field<Pin>, 10> PIN = {
    field<&Pin::owner>("owner"),
    field<&Pin::name>("name"),
    field<&Pin::type_name>("type_name"),
    field<&Pin::tag>("tag"),
    field<&Pin::tag_hidden>("tag_hidden"),
    field<&Pin::rect>("rect"),
    field<&Pin::slot>("slot"),
    field<&Pin::dir>("dir"),
    field<&Pin::port_accent>("port_accent"),
    field<&Pin::flip_lr>("flip_lr"),
};
constexpr std::array<Field<Route>, 6> ROUTE = {
    field<&Route::owner>("owner"),         field<&Route::name>("name"), field<&Route::role>("role"),
    field<&Route::waypoints>("waypoints"), field<&Route::from>("from"), field<&Route::to>("to"),
};
constexpr std::array<Field<RouteLabel>, 2> ROUTE_LABEL = {
    field<&RouteLabel::owner>("owner"),
    field<&RouteLabel::pos>("pos"),
};
constexpr std::array<Field<Text>, 5> TEXT = {
    field<&Text::owner>("owner"), field<&Text::text>("text"),   field<&Text::pos>("pos"),
    field<&Text::role>("role"),   field<&Text::width>("width"),
};
constexpr std::array<Field<Area>, 4> AREA = {
    field<&Area::owner>("owner"),
    field<&Area::rect>("rect"),
    field<&Area::role>("role"),
    field<&Area::title>("title"),
};
constexpr std::array<Field<Image>, 3> IMAGE = {
    field<&Image::owner>("owner"),
    field<&Image::asset>("asset"),
    field<&Image::rect>("rect"),
};

}  // namespace

Status read_value(ReadContext& cx, Label& out) { return read_record(cx, out, "struct Label", LABEL); }
Status read_value(ReadContext& cx, Icon& out) { return read_record(cx, out, "struct Icon", ICON); }
Status read_value(ReadContext& cx, Block& out) { return read_record(cx, out, "struct Block", BLOCK); }
Status read_value(ReadContext& cx, Pin& out) { return read_record(cx, out, "struct Pin", PIN); }
Status read_value(ReadContext& cx, Route& out) { return read_record(cx, out, "struct Route", ROUTE); }
Status read_value(ReadContext& cx, RouteLabel& out) {
  return read_record(cx, out, "struct RouteLabel", ROUTE_LABEL);
}
Status read_value(ReadContext& cx, Text& out) { return read_record(cx, out, "struct Text", TEXT); }
Status read_value(ReadContext& cx, Area& out) { return read_record(cx, out, "struct Area", AREA); }
Status read_value(ReadContext& cx, Image& out) { return read_record(cx, out, "struct Image", IMAGE); }

Status read_value(ReadContext& cx, std::vector<Waypoint>& out) {
  auto& r = cx.reader;
  if (auto s = r.begin_array(); !s) return s;
  out.clear();
  for (;;) {
    auto more = r.element();
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return {};
    if (auto s = read_value(cx, out.emplace_back()); !s) return s;
  }
}

}  // namespace loomstave_doc
