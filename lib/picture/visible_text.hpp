// Texts of a document made safe and visible for a picture.
//
// A name may hold anything JSON can carry: control characters, bidi
// overrides, unassigned code points, and (in principle) bytes that are not
// UTF-8. In a picture each of them is shown as an escape a reader can see,
// in the form the rest of the tool uses: \n, \t and \r; \xNN for the other
// C0 controls, DEL and bytes that are not UTF-8; \u{hex} for the other code
// points a quoted literal escapes (categories Cc, Cf, Co, Cs, Zl, Zp and
// unassigned ones, U+FFFE and U+FFFF among them); a backslash as \\. What
// remains is printable and always a character XML 1.0 can hold.
#pragma once

#include <string>
#include <string_view>

namespace loomstave_picture {

// The visible form of `raw`: `raw` itself when nothing needs escaping, else
// a view of `scratch`, which it overwrites. With `lines`, line feeds (and
// carriage returns just before one) stay as line breaks.
[[nodiscard]] std::string_view visible(std::string_view raw, std::string& scratch, bool lines = false);

// Appends `text` with &, <, > and " written as entity references, for XML
// character data and attribute values.
void append_xml(std::string& out, std::string_view text);

}  // namespace loomstave_picture
