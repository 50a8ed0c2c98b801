// A container whose whole content comes from one fuzz input, held by the
// memory backend: the first part is manifest.jsonl, each later part a file,
// named by its first line ("revs/000001.json.gz", "assets/HASH.svg", ...). A
// name under revs/ ending in ".json" is stored gzip-packed under the
// ".json.gz" name, so the document reader is reached past the CRC; a name
// starting with "!" makes reading that entry fail; the name "~not-ready"
// makes every storage operation not complete at once.
#pragma once

#include <cerrno>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "parts.hpp"
#include "store/revs/revs.hpp"
#include "store/storage/memory.hpp"

namespace loomstave_fuzz {

struct ContainerInput {
  std::shared_ptr<loomstave_store::MemoryStorage::State> state =
      std::make_shared<loomstave_store::MemoryStorage::State>();
  bool ready = true;  // every operation completes at once
};

inline ContainerInput container_from(std::string_view input) {
  ContainerInput setup;
  auto& s = *setup.state;
  const auto parts = split(input);
  s.put("manifest.jsonl", parts.front());
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto [name, content] = named(parts[i]);
    if (name == "~not-ready") {
      setup.ready = false;
    } else if (name.starts_with("!")) {
      s.read_errors.insert_or_assign(std::string(name.substr(1)), loomstave_store::IoError::from_errno(EIO));
    } else if (name.starts_with("revs/") && name.ends_with(".json")) {
      auto packed = loomstave_store::revs::pack(as_bytes(content));
      check(packed.has_value());
      s.put(std::string(name) + ".gz", std::move(*packed));
    } else if (!name.empty()) {
      s.put(std::string(name), content);
    }
  }
  s.not_ready = !setup.ready;
  return setup;
}

}  // namespace loomstave_fuzz
