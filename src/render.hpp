// The diagnostic report renderer: a message, optionally with one labelled
// byte span of a named source text, drawn for a terminal (the graphical form)
// or narrated in plain lines (LOOMSTAVE_REPORT=plain).
#pragma once

#include <cstddef>
#include <string>

#include "store/dump/listing.hpp"

namespace cli {

struct RenderOptions {
  bool plain = false;      // the narrated form
  bool colour = false;     // ANSI colours (graphical form only)
  std::size_t width = 80;  // columns available for a line
};

// Defaults from the environment: plain when LOOMSTAVE_REPORT is "plain";
// colour when standard error is a terminal and NO_COLOR is unset or empty;
// width the terminal's (standard error), else 80.
RenderOptions render_options();

// The rendered report, lines separated by line feeds, without a final one.
std::string render(const loomstave_store::dump::Report& report, const RenderOptions& options);

// render() with render_options().
std::string render(const loomstave_store::dump::Report& report);

}  // namespace cli
