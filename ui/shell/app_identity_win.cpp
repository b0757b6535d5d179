/*
 * Gives the process its application user model id and records a display name for that id in the
 * current user's registry classes. Every failure is ignored.
 */
#include <windows.h>

#include <shobjidl.h>

#include <string>

#include "ui/shell/app_identity.h"

namespace orvane::shell {

void register_app_user_model_id() {
  (void)SetCurrentProcessExplicitAppUserModelID(APP_USER_MODEL_ID);
  const std::wstring key = std::wstring(L"Software\\Classes\\AppUserModelId\\") + APP_USER_MODEL_ID;
  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS) {
    return;
  }
  const wchar_t name[] = L"Orvane";
  (void)RegSetValueExW(handle, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name), sizeof(name));
  RegCloseKey(handle);
}

}  // namespace orvane::shell
