// TEMPORARY: does nothing until the custom client configuration is built;
// replace this file with its definition.
#include "src/common.h"

namespace libtessarel::common {

void load_custom_client_config() {}

}  // namespace libtessarel::common
