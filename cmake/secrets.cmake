# Product secrets are build settings, defined here and nowhere else. Override with -D at configure time.
# They reach the code as compile definitions of the `roadlens_secrets` interface target only.
set(ROADLENS_CIPHER_KEY "5E2B7A91C4D03F68B1E9275A0C3D8F46" CACHE STRING "AES-128 key of the stored password form (32 hex digits)")
set(ROADLENS_CIPHER_IV "A07C3E95D2816B4F7E0A9C53D1B6248E" CACHE STRING "CBC initialisation vector of the stored password form (32 hex digits)")
# Enciphered form (64 hex digits) of the factory default password.
set(ROADLENS_DEFAULT_PW "3C801EC9BA6F357A945AB066728CBDE8F46691FA878D8850EC1D2498D416C21C" CACHE STRING "factory default password, stored form")

foreach(_v ROADLENS_CIPHER_KEY ROADLENS_CIPHER_IV)
  if(NOT ${_v} MATCHES "^[0-9A-Fa-f]+$" OR NOT ${_v} MATCHES "^................................$")
    message(FATAL_ERROR "${_v} must be 32 hexadecimal digits")
  endif()
endforeach()
if(NOT ROADLENS_DEFAULT_PW MATCHES "^[0-9A-Fa-f]+$")
  message(FATAL_ERROR "ROADLENS_DEFAULT_PW must be hexadecimal digits")
endif()
string(LENGTH "${ROADLENS_DEFAULT_PW}" _len)
if(NOT _len EQUAL 64)
  message(FATAL_ERROR "ROADLENS_DEFAULT_PW must be 64 hexadecimal digits")
endif()

add_library(roadlens_secrets INTERFACE)
target_compile_definitions(roadlens_secrets INTERFACE
  ROADLENS_CIPHER_KEY_HEX="${ROADLENS_CIPHER_KEY}"
  ROADLENS_CIPHER_IV_HEX="${ROADLENS_CIPHER_IV}"
  ROADLENS_DEFAULT_PW_HEX="${ROADLENS_DEFAULT_PW}")

# The firmware package check: the checksum polynomial (32 bits, reflected form; not the standard
# CRC-32 one) and the universal tag (at most 7 characters). The package builder, the boot
# supervisor and the flash writer must be built with the same values.
set(ROADLENS_PACKAGE_POLY "0xEB31D82E" CACHE STRING "package checksum polynomial, reflected form (0x + 8 hex digits)")
set(ROADLENS_UNIVERSAL_TAG "ALLMDL" CACHE STRING "universal package tag (1 to 7 letters or digits)")
if(NOT ROADLENS_PACKAGE_POLY MATCHES "^0[xX][0-9A-Fa-f]+$")
  message(FATAL_ERROR "ROADLENS_PACKAGE_POLY must be 0x followed by up to 8 hexadecimal digits")
endif()
string(LENGTH "${ROADLENS_PACKAGE_POLY}" _len)
if(_len GREATER 10 OR ROADLENS_PACKAGE_POLY MATCHES "^0[xX]0*[eE][dD][bB]88320$")
  message(FATAL_ERROR "ROADLENS_PACKAGE_POLY must be a 32-bit value other than the standard CRC-32 polynomial")
endif()
if(NOT ROADLENS_UNIVERSAL_TAG MATCHES "^[A-Za-z0-9_]+$" OR NOT ROADLENS_UNIVERSAL_TAG MATCHES "^.?.?.?.?.?.?.?$")
  message(FATAL_ERROR "ROADLENS_UNIVERSAL_TAG must be 1 to 7 letters, digits or _")
endif()
target_compile_definitions(roadlens_secrets INTERFACE
  ROADLENS_PACKAGE_POLY=${ROADLENS_PACKAGE_POLY}u
  ROADLENS_UNIVERSAL_TAG="${ROADLENS_UNIVERSAL_TAG}")
