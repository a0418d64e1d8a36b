#pragma once
// The three forms of a log line. Pure functions of their inputs (apart from
// the process time zone), so the forms can be checked without a terminal or
// a destination.

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/log.h"

namespace validator::log {

// RFC 3339 at second precision in the process time zone, with the zone offset
// ("+01:00") or "Z" when the offset is zero: 2024-01-19T18:10:52+01:00.
std::string FormatTime(std::chrono::system_clock::time_point time);
// The same text appended to `out`.
void AppendTime(std::string& out, std::chrono::system_clock::time_point time);

// Whether the text form writes `value` as it is. True when it consists only of
// ASCII letters, digits and - . _ / @ ^ +; an empty value is quoted so that it
// stays visible.
bool IsBareValue(std::string_view value);

// Appends `text` in double quotes, escaping quotes, backslashes, control
// characters and bytes that are not UTF-8 with backslash escapes.
void AppendQuoted(std::string& out, std::string_view text);

// The whole line in `form`, ending with a line feed. Fields are written
// sorted by name; when a name repeats, the last one given wins.
std::string FormatLine(Form form, std::chrono::system_clock::time_point time, Level level,
                       std::string_view message, const Fields& fields);
// The same line appended to `out`, from views of the fields.
void AppendLine(std::string& out, Form form, std::chrono::system_clock::time_point time, Level level,
                std::string_view message, std::span<const FieldView> fields);

// Views of `fields`, in the calling thread's own list (valid until its next
// call on that thread).
std::span<const FieldView> ViewsOf(const Fields& fields);

}  // namespace validator::log
