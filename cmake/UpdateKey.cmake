# The update-signing key pair of this build folder and the header that
# compiles its public key in. tolvex-update-keygen (tools/local-service) makes
# the pair on the first build and keeps it afterwards:
#   <build>/update-key/secret.key   what tolvex-local-service signs with (--update-key)
#   <build>/update-key/public.key   the public-key file
#   <build>/generated/tolvex/update_pubkey.h   kUpdatePublicKey, kUpdatePublicKeyFile
# Code that compiles the key in links tolvex::update_pubkey.
set(TOLVEX_UPDATE_KEY_DIR ${PROJECT_BINARY_DIR}/update-key)
set(TOLVEX_UPDATE_SECRET_KEY ${TOLVEX_UPDATE_KEY_DIR}/secret.key)
set(TOLVEX_UPDATE_PUBKEY_HEADER ${PROJECT_BINARY_DIR}/generated/tolvex/update_pubkey.h)

add_custom_command(
  OUTPUT ${TOLVEX_UPDATE_SECRET_KEY} ${TOLVEX_UPDATE_KEY_DIR}/public.key ${TOLVEX_UPDATE_PUBKEY_HEADER}
  COMMAND tolvex-update-keygen --key-dir ${TOLVEX_UPDATE_KEY_DIR} --header ${TOLVEX_UPDATE_PUBKEY_HEADER}
  DEPENDS tolvex-update-keygen
  COMMENT "Update-signing key pair and update_pubkey.h"
  VERBATIM)
add_custom_target(tolvex_update_key ALL
  DEPENDS ${TOLVEX_UPDATE_SECRET_KEY} ${TOLVEX_UPDATE_KEY_DIR}/public.key ${TOLVEX_UPDATE_PUBKEY_HEADER})

add_library(tolvex_update_pubkey INTERFACE)
add_library(tolvex::update_pubkey ALIAS tolvex_update_pubkey)
target_include_directories(tolvex_update_pubkey INTERFACE ${PROJECT_BINARY_DIR}/generated)
add_dependencies(tolvex_update_pubkey tolvex_update_key)
