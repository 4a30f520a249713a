// Values in libpq's keyword/value connection strings.
#pragma once

#include <string>
#include <string_view>

namespace billing::pg {

// The value in single quotes, with every backslash and single quote inside it
// escaped by a backslash: libpq reads it back unchanged, whatever it holds.
std::string QuoteConnValue(std::string_view value);

}  // namespace billing::pg
