// The values the GSM component puts into AT command lines: memory names,
// numbers, phone book names, the PIN. A value must never end its command or
// start another, whatever the driver text puts around it; these checks say
// which values a line can carry.
#pragma once

#include <string_view>

namespace vx::gsm {

// What makes the value unfit for a command line ("a quote", "a line break",
// "a control character", "a semicolon"), or nullptr when it fits. Between
// quotes a semicolon is text; outside them it starts the next command.
const char* AtValueFault(std::string_view value, bool quoted);

// The fault of the value where the line (its quote macros already expanded)
// places the macro; nullptr when it fits everywhere, or the line lacks the macro.
const char* AtValueFaultIn(std::string_view line, std::string_view macro, std::string_view value);

// A number a phone book keeps or a phone dials: digits, '+', '*', '#' and the
// pauses p and w in either case. An empty number is one.
bool IsPhoneNumber(std::u16string_view number);

}  // namespace vx::gsm
