#pragma once
// Names for the files the page offers as downloads, and what the page hears about each one.
// A download never replaces a file: it takes the first free name of the series
// "Name.pdf", "Name (1).pdf", "Name (2).pdf"...

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace velorin {

/// The window event that tells the page where a download landed, or why it did not.
inline constexpr const char* kDownloadEvent = "velorin://download";

namespace downloads {

/// Longest folder entry name, in bytes.
inline constexpr std::size_t kMaxNameBytes = 255;
/// A longer ending after the last dot is part of the name, not an extension to keep.
inline constexpr std::size_t kMaxExtensionBytes = 32;
/// How many names of the series are tried before giving up.
inline constexpr unsigned kMaxTries = 10000;
/// Stands in for a suggested name with nothing usable left.
inline constexpr std::string_view kFallbackName = "document";

/// The suggested name made safe as one folder entry: UTF-8, no "/", NUL or control
/// character, never "", "." or "..", at most kMaxNameBytes bytes with its extension kept.
std::string safe_name(std::string_view suggested);

/// The n-th name of the series of a safe name: n = 0 is the name itself, then "Name (n).ext",
/// cut to kMaxNameBytes on a character boundary before the extension.
std::string numbered_name(std::string_view name, unsigned n);

/// The first name of the suggested name's series that `taken` does not claim; nothing when
/// kMaxTries names are all taken.
std::optional<std::string> first_free_name(std::string_view suggested,
                                           const std::function<bool(const std::string&)>& taken);

/// The payload of kDownloadEvent; every text is made UTF-8 (file names are bytes), so it can
/// always be serialised.
nlohmann::json landed(std::string_view url, std::string_view path, std::string_view name);
nlohmann::json failed(std::string_view url, std::string_view error);

}  // namespace downloads
}  // namespace velorin
