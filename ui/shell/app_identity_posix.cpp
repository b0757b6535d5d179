/*
 * Outside Windows there is no application user model id, so registration does nothing.
 */
#include "ui/shell/app_identity.h"

namespace orvane::shell {

void register_app_user_model_id() {}

}  // namespace orvane::shell
