#pragma once
// Attribute values are written bare unless they would be ambiguous or
// unreadable on a log line; then they are quoted with escapes
// (text::quote).
#include <string>
#include <string_view>

namespace logging {

bool needs_quoting(std::string_view text);
// The text as it appears after "key=": bare or quoted.
void append_value(std::string& out, std::string_view text);

}  // namespace logging
