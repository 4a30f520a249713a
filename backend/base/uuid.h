// UUIDs as the server reads them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace billing {

// The canonical spelling (lower case, hyphens 8-4-4-4-12) of a UUID written
// any way the server accepts: either letter case, optional braces around it,
// and a hyphen, or none, after any group of four hex digits. nullopt when
// the text is not a UUID at all.
std::optional<std::string> CanonicalUuid(std::string_view text);

}  // namespace billing
