// The field tables of the entities and their parts: each record's JSON keys
// in the order of its array form, with how to read each field and how to
// compare it. One table per record serves every use of its fields: the
// readers of block_model.cpp and the field-wise comparison of diff.cpp.
//
// A table entry's key views a string literal (static storage), so views of
// it may be kept for the life of the program.
#pragma once

#include <array>

#include "doc/block_model.hpp"
#include "doc/values.hpp"

namespace loomstave_doc {

inline constexpr std::array<Field<Label>, 4> LABEL_FIELDS = {
    field<&Label::name>("name"),
    field<&Label::side>("side"),
    field<&Label::offset>("offset"),
    field<&Label::hidden>("hidden"),
};
inline constexpr std::array<Field<Icon>, 2> ICON_FIELDS = {
    field<&Icon::asset>("asset"),
    field<&Icon::rect>("rect"),
};
inline constexpr std::array<Field<Block>, 7> BLOCK_FIELDS = {
    field<&Block::parent>("parent"),
    field<&Block::rect>("rect"),
    field<&Block::locked>("locked"),
    field<&Block::role>("role"),
    field<&Block::icon>("icon"),
    field<&Block::title>("title"),
    field<&Block::type_label>("type_label"),
};
inline constexpr std::array<Field<Pin>, 10> PIN_FIELDS = {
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
inline constexpr std::array<Field<Route>, 6> ROUTE_FIELDS = {
    field<&Route::owner>("owner"),         field<&Route::name>("name"), field<&Route::role>("role"),
    field<&Route::waypoints>("waypoints"), field<&Route::from>("from"), field<&Route::to>("to"),
};
inline constexpr std::array<Field<RouteLabel>, 2> ROUTE_LABEL_FIELDS = {
    field<&RouteLabel::owner>("owner"),
    field<&RouteLabel::pos>("pos"),
};
inline constexpr std::array<Field<Text>, 5> TEXT_FIELDS = {
    field<&Text::owner>("owner"), field<&Text::text>("text"),   field<&Text::pos>("pos"),
    field<&Text::role>("role"),   field<&Text::width>("width"),
};
inline constexpr std::array<Field<Area>, 4> AREA_FIELDS = {
    field<&Area::owner>("owner"),
    field<&Area::rect>("rect"),
    field<&Area::role>("role"),
    field<&Area::title>("title"),
};
inline constexpr std::array<Field<Image>, 3> IMAGE_FIELDS = {
    field<&Image::owner>("owner"),
    field<&Image::asset>("asset"),
    field<&Image::rect>("rect"),
};

}  // namespace loomstave_doc
