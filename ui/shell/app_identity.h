#pragma once

namespace orvane::shell {

// The Windows application user model id (reverse-domain, the last label the product name):
// notifications take their title from it.
inline constexpr const wchar_t* APP_USER_MODEL_ID = L"net.orvane.Orvane";

// Windows: sets the process's explicit id and registers its display name "Orvane" under the
// current user's classes; failures are ignored. Elsewhere nothing.
void register_app_user_model_id();

}  // namespace orvane::shell
