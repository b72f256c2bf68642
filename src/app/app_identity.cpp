/*
 * Packs three build-time macros into the identity returned by value.
 */
#include "app/app_identity.h"

namespace corvanta {

AppIdentity app_identity() {
  return {CORVANTA_IDENTIFIER, CORVANTA_PRODUCT_NAME, CORVANTA_VERSION};
}

}  // namespace corvanta
