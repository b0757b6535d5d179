# Project-wide flags live on one INTERFACE target that every target links; nothing is set globally.
add_library(orvane_flags INTERFACE)
target_compile_features(orvane_flags INTERFACE cxx_std_20)
target_compile_options(orvane_flags INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(ORVANE_WERROR)
  target_compile_options(orvane_flags INTERFACE -Werror)
endif()
# Hardening for every build that is not instrumented.
if(NOT ORVANE_SANITIZE)
  target_compile_options(orvane_flags INTERFACE -fstack-protector-strong
    $<$<NOT:$<CONFIG:Debug>>:-D_FORTIFY_SOURCE=2>)
endif()
if(ORVANE_SANITIZE STREQUAL "address")
  target_compile_options(orvane_flags INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(orvane_flags INTERFACE -fsanitize=address,undefined)
elseif(ORVANE_SANITIZE STREQUAL "thread")
  # Boost.Asio uses atomic_thread_fence, which GCC warns TSan cannot model; the warning is
  # about a library header, not our code, and must not fail a -Werror build.
  target_compile_options(orvane_flags INTERFACE -fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  target_link_options(orvane_flags INTERFACE -fsanitize=thread)
elseif(ORVANE_SANITIZE)
  message(FATAL_ERROR "ORVANE_SANITIZE must be empty, 'address' or 'thread'")
endif()
target_include_directories(orvane_flags INTERFACE
  ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR}/generated)
