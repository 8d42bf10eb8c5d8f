// The locale facts the character-set layer reads from the operating system.
#pragma once

#include <string>

// The codeset of the environment's LC_CTYPE locale ("UTF-8", "ANSI_X3.4-1968").
bool LocaleCodeset(std::string& out);
