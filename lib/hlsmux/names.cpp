/*
 * Builds the file names of init files, segments and parts from shared stems, and sorts a request
 * path back into the same kinds. ParseName takes the last path element, tries the two fixed
 * playlist names, then checks the prefix and peels off stem and suffix until only digits remain.
 * Anything that fails a step comes back as the default Name, of kind Unknown.
 */
#include "lib/hlsmux/names.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace vistrel::hlsmux {
namespace {

constexpr std::string_view kSegmentStem = "_video1_seg";
constexpr std::string_view kInitSuffix = "_video1_init.mp4";
constexpr std::string_view kMediaSuffix = ".mp4";
constexpr std::string_view kPartStem = "_part";

// The result is a view into `path`; a path of separators alone gives an empty one.
std::string_view lastElement(std::string_view path) {
  while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  const auto at = path.find_last_of("/\\");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

// Only the form we write: one name per file, so "seg01" is not "seg1".
std::optional<std::uint64_t> canonicalNumber(std::string_view digits) {
  // Nineteen nines still fit in 64 bits, so the sum below cannot wrap.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  // A lone "0" passes, as part indexes start there.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

bool isPrefix(std::string_view p) {
  return p.size() == kPrefixLength &&
         std::all_of(p.begin(), p.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::string SegmentName(std::string_view prefix, std::uint64_t number) {
  return fmt::format("{}{}{}{}", prefix, kSegmentStem, number, kMediaSuffix);
}

std::string InitName(std::string_view prefix) { return fmt::format("{}{}", prefix, kInitSuffix); }

std::string PartName(std::string_view prefix, std::uint64_t number, std::size_t index) {
  return fmt::format("{}{}{}{}{}{}", prefix, kSegmentStem, number, kPartStem, index, kMediaSuffix);
}

Name ParseName(std::string_view path) {
  const std::string_view name = lastElement(path);
  if (name == kMultivariantName) return {NameKind::Multivariant, {}, 0, 0};
  if (name == kMediaPlaylistName) return {NameKind::MediaPlaylist, {}, 0, 0};
  const std::string_view prefix = name.substr(0, kPrefixLength);
  // A name shorter than 12 characters fails here, which keeps the next substr within range.
  if (!isPrefix(prefix)) return {};
  std::string_view rest = name.substr(kPrefixLength);
  if (rest == kInitSuffix) return {NameKind::Init, std::string(prefix), 0, 0};
  // The stem has no dot, so it cannot overlap the suffix and both removals fit.
  if (!rest.starts_with(kSegmentStem) || !rest.ends_with(kMediaSuffix)) return {};
  rest.remove_prefix(kSegmentStem.size());
  rest.remove_suffix(kMediaSuffix.size());
  const auto partAt = rest.find(kPartStem);
  if (partAt == std::string_view::npos) {
    if (auto n = canonicalNumber(rest)) return {NameKind::Segment, std::string(prefix), *n, 0};
    return {};
  }
  // "7_part0" gives segment 7, part 0; a second "_part" leaves non-digits and is refused.
  auto n = canonicalNumber(rest.substr(0, partAt));
  auto part = canonicalNumber(rest.substr(partAt + kPartStem.size()));
  if (n && part) return {NameKind::Part, std::string(prefix), *n, *part};
  return {};
}

}  // namespace vistrel::hlsmux
