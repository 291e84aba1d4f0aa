#pragma once
// Files compiled into the executable at build time: the player page and the
// pinned hls.js that it loads from this server rather than from the internet
// (cameras often sit on networks without it).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace vistrel::server {

// "player.html" or "hls.min.js"; nullopt for any other name. The bytes live
// for the whole process.
std::optional<std::span<const std::uint8_t>> ReadAsset(std::string_view name);

// Where the page loads hls.js from; the version is part of the path, so the
// file may be cached for good.
extern const std::string_view kHLSJSPath;

}  // namespace vistrel::server
