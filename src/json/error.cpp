/*
 * Formats an error as text, with the line alone deciding whether a position follows.
 */
#include "json/error.h"

namespace velloran::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

}  // namespace velloran::json
