#pragma once

// Hash maps and sets keyed by text that can be searched with a string_view,
// without a copy. Open addressing (abseil's flat tables): no allocation per
// entry and one probe sequence per look-up, which is what building lookups
// of 100,000 tracks and their tags wants.

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <absl/hash/hash.h>
#include <absl/strings/string_view.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace text_map {

struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return absl::Hash<absl::string_view>{}(absl::string_view(text.data(), text.size()));
  }
};

struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

template <typename Value>
using TextMap = absl::flat_hash_map<std::string, Value, TextHash, TextEqual>;

// Keys are views: what they point to must outlive the set.
using ViewSet = absl::flat_hash_set<std::string_view, TextHash, TextEqual>;

template <typename Value>
using ViewMap = absl::flat_hash_map<std::string_view, Value, TextHash, TextEqual>;

using TextSet = absl::flat_hash_set<std::string, TextHash, TextEqual>;

}  // namespace text_map
