// Number parsing in the "C" locale, so a locale set by the host process cannot change
// the decimal point a parser expects.
#ifndef OVK_PLATFORM_C_LOCALE_H
#define OVK_PLATFORM_C_LOCALE_H

#include <locale.h>
#include <stdlib.h>

namespace ovk::platform {

#ifdef _WIN32
inline double StrtodC(const char *text, char **stop) {
    static const _locale_t loc = _create_locale(LC_ALL, "C");
    return _strtod_l(text, stop, loc);
}
#else
inline double StrtodC(const char *text, char **stop) {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return strtod_l(text, stop, loc);
}
#endif

} // namespace ovk::platform

#endif
