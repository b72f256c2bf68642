/*
 * Supplies the key text that trusted_key compares with the build's own.
 */
#include "updates/development_key.h"

namespace corvanta {

std::string_view development_public_key() { return CORVANTA_DEVELOPMENT_UPDATE_KEY; }

}  // namespace corvanta
