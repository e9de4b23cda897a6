/*
 * A function-local static runs the initialisation once, even when first calls race.
 */
#include "libs/wyt_common/src/base/sodium_init.h"

#include <sodium.h>

#include <cstdio>
#include <cstdlib>

namespace wyt_common {
void ensure_sodium() {
  static const bool ready = [] {
    // A return of 1 means already initialised, so only negatives are failures.
    if (sodium_init() < 0) {
      std::fprintf(stderr, "fatal: libsodium could not be initialised\n");
      std::abort();
    }
    return true;
  }();
  (void)ready;
}
}  // namespace wyt_common
