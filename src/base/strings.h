// Small text helpers shared by the modules.
#pragma once

#include <string>
#include <string_view>

namespace zorn::base {

// A double-quoted literal of `s` with backslash escapes, as Go's %q writes it: printable
// characters stay (valid UTF-8 included), '"' and '\' are escaped, \a \b \f \n \r \t \v are
// used for those controls, other control and non-printable characters become \xHH (below
// U+0080), \uHHHH or \UHHHHHHHH, and every byte that is not part of valid UTF-8 becomes \xHH.
std::string Quote(std::string_view s);

// Reports whether `a` and `b` are equal under simple Unicode case folding. ASCII letters fold
// to each other; so do the Kelvin sign (U+212A) with k and K, and the long s (U+017F) with s
// and S. Other non-ASCII characters must match exactly.
bool EqualFold(std::string_view a, std::string_view b);

// ASCII lower-case copy.
std::string ToLowerASCII(std::string_view s);

// `s` without the ASCII white space (space, \t, \n, \v, \f, \r) at either end.
std::string_view TrimSpace(std::string_view s);

// The shortest decimal text of `v` that reads back exactly. Plain notation is used when the
// decimal exponent is in [-4, max_exp); otherwise scientific with at least two exponent digits
// ("1e+06", "1e-05"). max_exp 6 gives the usual %g form, 21 the form of a %v print.
std::string FormatFloat(double v, int max_exp);

// Decodes one UTF-8 character at the start of `s`. Returns the code point and sets `width` to
// the bytes used; an invalid or truncated sequence gives U+FFFD with width 1 (0 for empty input).
char32_t DecodeRune(std::string_view s, size_t& width);

// Appends the UTF-8 encoding of `r` to `out`.
void AppendRune(std::string& out, char32_t r);

}  // namespace zorn::base
