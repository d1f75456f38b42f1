#include "platform/coreservices/CNumericLocale.h"

#include <cstdio>

locale_t SkyloomCNumericLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

void SkyloomUseUserLocaleWithCNumbers() {
  [[maybe_unused]] static const bool set = [] {
    // A locale the C library does not have (not generated on this machine)
    // leaves the C locale in place, as GTK would have.
    if (!setlocale(LC_ALL, "")) fprintf(stderr, "skyloom: the locale the environment names is not installed; using C\n");
    setlocale(LC_NUMERIC, "C");
    return true;
  }();
}
