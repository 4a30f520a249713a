/*
 * Quotes one connection value in a single pass, so that it's comes out as 'it\'s'.
 */
#include "pg/conninfo.h"

namespace billing::pg {

std::string QuoteConnValue(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace billing::pg
