/// @file
/// @brief Text from the bus made safe for a terminal. Names, kinds and log texts come from
/// peers nobody vouches for; one of them must not be able to clear a screen, retitle a
/// terminal, start a fake line or turn the rest of a line around.
#pragma once

#include <string>
#include <string_view>

#include "VarnelExport.h"

namespace varnel {

/// @brief Shows everything in `text` that a terminal would act on in a visible form.
///
/// - C0 controls and DEL: `\n` `\t` `\r`, the others in the `\x1B` style;
/// - C1 controls (U+0080–U+009F), bidirectional controls (U+061C, U+200E, U+200F,
///   U+202A–U+202E, U+2066–U+2069) and the line/paragraph separators (U+2028, U+2029):
///   in the `\u202E` style;
/// - bytes that are not valid UTF-8 (also overlong forms and surrogates): in the `\xFF` style.
///
/// Everything else, valid non-ASCII UTF-8 included, is kept byte for byte, and so is the
/// backslash: ordinary names print unchanged, and escaping twice changes nothing more.
/// @param text any bytes, e.g. a name or a log text from the bus
/// @return the text, safe to print on one line of a terminal
VARNEL_API std::string escape_text(std::string_view text);

}  // namespace varnel
