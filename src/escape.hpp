// Text from a container shown on a terminal. A label, author or tag is
// whatever the editor's user typed, or whatever someone wrote into the file:
// on a terminal a control character in it would move the cursor, start an
// escape sequence, or break the one-line-per-commit layout. Shown escaped,
// it does none of that, and it takes one column per character of the
// escaped form, so column widths count the text as shown (GNU ls does the
// same for file names on a terminal).
#pragma once

#include <string>
#include <string_view>

namespace cli {

// The text with C0 controls (U+0000..U+001F), DEL and C1 controls
// (U+0080..U+009F) escaped, and a backslash doubled so that an escape cannot
// be forged: \a \b \t \n \v \f \r for their controls, \xHH (two lower-case
// hexadecimal digits) for the other C0 controls and DEL, \u00HH for a C1
// control, and \\ for a backslash. A byte that is not part of valid UTF-8 is
// shown as \xHH too. Everything else stays as it is.
std::string escape_controls(std::string_view text);

// The same, except that line feeds, tabs and backslashes stay as they are: for
// a whole document shown on a terminal (JSON, SVG), whose layout and escapes
// are its own.
std::string escape_document(std::string_view text);

}  // namespace cli
