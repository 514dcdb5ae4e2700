#pragma once

// GCC 12 warns of an overlap in "literal" + std::string&& that cannot happen (GCC bugs 105329,
// 105651). Only around such a line, and only for GCC: clang has no -Wrestrict to silence.
#if defined(__GNUC__) && !defined(__clang__)
#define FOYER_IGNORE_FALSE_RESTRICT_BEGIN                                                                              \
    _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")
#define FOYER_IGNORE_FALSE_RESTRICT_END _Pragma("GCC diagnostic pop")
#else
#define FOYER_IGNORE_FALSE_RESTRICT_BEGIN
#define FOYER_IGNORE_FALSE_RESTRICT_END
#endif
