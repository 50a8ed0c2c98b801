// The engine of `show` and `diff` on a container whose whole content comes
// from the input (container_input.hpp): the history walked, revs named as a
// user names them (the keywords, numbers, and the names of the input's
// "~name NAME" parts), each rev proven, and two revs compared.
//
// Properties: a name resolves to a rev the history holds; a proven rev's
// content reads as its document; a pair proven on one thread and on two
// gives the same verdict; a document compared with itself has no changes,
// and comparing two documents either way round lists as many changes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "container_input.hpp"
#include "doc/diff.hpp"
#include "parts.hpp"
#include "store/look/look.hpp"
#include "store/storage/memory.hpp"

namespace {

using loomstave_fuzz::check;
using loomstave_store::dump::Look;
using loomstave_store::dump::RevName;

std::string_view text_of(loomstave_doc::ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = loomstave_fuzz::as_text(data, size);
  const auto setup = loomstave_fuzz::container_from(input);
  auto look = Look::open(loomstave_store::AnyStorage(loomstave_store::MemoryStorage(setup.state)));
  if (!look) {
    check(!look.error().display().empty() && !look.error().kind().empty());
    return 0;
  }
  check(setup.ready);
  std::vector<std::string> names{"latest", "current", "0", "1", "r2", "tag:v1", "v1"};
  const auto parts = loomstave_fuzz::split(input);
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto [name, content] = loomstave_fuzz::named(parts[i]);
    if (name.starts_with("~name ")) names.emplace_back(name.substr(6));
  }
  std::vector<loomstave_doc::Rev> revs;
  for (const std::string& name : names) {
    auto rev = look->resolve(RevName::parse(name));
    if (!rev) {
      check(!rev.error().display().empty());
      continue;
    }
    check(*rev <= look->latest());
    check(look->before(*rev) <= *rev);
    revs.push_back(*rev);
    auto proven = look->prove(*rev);
    if (!proven) {
      check(!proven.error().display().empty());
      continue;
    }
    auto again = loomstave_doc::read_document(text_of(proven->content()));
    check(again.has_value());
    check(loomstave_doc::diff::changes(proven->document(), *again).empty());
  }
  if (revs.size() >= 2) {
    auto one = look->prove_pair(revs[0], revs[1], 1);
    auto two = look->prove_pair(revs[0], revs[1], 2, Look::Artwork::Attached);
    check(one.has_value() == two.has_value());
    if (!one) {
      check(one.error().display() == two.error().display());
      return 0;
    }
    const auto forth = loomstave_doc::diff::changes(one->first.document(), one->second.document());
    const auto back = loomstave_doc::diff::changes(two->second.document(), two->first.document());
    check(forth.size() == back.size());
    for (const auto& change : forth) check(!loomstave_doc::diff::line(change).empty());
  }
  return 0;
}
