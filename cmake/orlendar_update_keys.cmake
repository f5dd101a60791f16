# The public keys that sign the update server's manifest, compiled into the
# launcher. Reads the PEM files named by ORLENDAR_UPDATE_PUBKEY, refuses
# anything but Ed25519 public keys (a private key never gets into a build),
# and leaves for orlendar_build_settings.h.in:
#   ORLENDAR_UPDATE_PUBKEY_COUNT    the number of keys
#   ORLENDAR_UPDATE_PUBKEY_ENTRIES  their PEM texts as C++ string literals
# With ORLENDAR_TEST_KEYS, a throwaway key pair for the tests is made in the
# build directory and its public half added; ORLENDAR_TEST_KEY_DIR and
# ORLENDAR_TEST_SIGNING_KEY then name where it lies.

set(ORLENDAR_UPDATE_PUBKEY "" CACHE STRING
  "Ed25519 public key PEM file(s) that sign the update manifest (a list; relative paths from the source tree)")
option(ORLENDAR_REQUIRE_PUBKEY "Refuse to configure without an update signing key" ON)
option(ORLENDAR_TEST_KEYS "Make throwaway signing keys in the build directory and trust them (tests only)" OFF)

# Keys one build may carry (manifest_key_limit in updater/manifest_signature.h).
set(orlendar_update_key_limit 8)

string(CONCAT orlendar_keygen_help
  "Make a key pair once and keep the private half away from the build:\n"
  "    orlendar-release keygen KEY.pem PUB.pem\n"
  "  or with OpenSSL:\n"
  "    openssl genpkey -algorithm ed25519 -out KEY.pem\n"
  "    openssl pkey -in KEY.pem -pubout -out PUB.pem\n"
  "  then configure with -DORLENDAR_UPDATE_PUBKEY=/path/to/PUB.pem and publish\n"
  "  releases with 'orlendar-release publish INPUT OUTPUT --key KEY.pem'.")

# Makes KEY.key.pem and KEY.pub.pem in directory unless both exist.
function(orlendar_make_test_key_pair directory name)
  set(private_key ${directory}/${name}.key.pem)
  set(public_key ${directory}/${name}.pub.pem)
  if(EXISTS ${private_key} AND EXISTS ${public_key})
    return()
  endif()
  execute_process(COMMAND ${ORLENDAR_OPENSSL} genpkey -algorithm ed25519 -out ${private_key}
    RESULT_VARIABLE made ERROR_VARIABLE made_error)
  if(made EQUAL 0)
    file(CHMOD ${private_key} PERMISSIONS OWNER_READ OWNER_WRITE)
    execute_process(COMMAND ${ORLENDAR_OPENSSL} pkey -in ${private_key} -pubout -out ${public_key}
      RESULT_VARIABLE made ERROR_VARIABLE made_error)
  endif()
  if(NOT made EQUAL 0)
    message(FATAL_ERROR "ORLENDAR_TEST_KEYS: cannot make the test key pair '${name}': ${made_error}")
  endif()
endfunction()

# Reads one public key file and appends its PEM text, normalised, as a C++
# string literal to the list named by out_list.
function(orlendar_read_update_key path out_list)
  if(NOT IS_ABSOLUTE ${path})
    set(path ${PROJECT_SOURCE_DIR}/${path})
  endif()
  if(NOT EXISTS ${path} OR IS_DIRECTORY ${path})
    message(FATAL_ERROR "ORLENDAR_UPDATE_PUBKEY: no key file '${path}'.\n  ${orlendar_keygen_help}")
  endif()
  file(READ ${path} text LIMIT 16384)
  if(text MATCHES "PRIVATE")
    message(FATAL_ERROR "ORLENDAR_UPDATE_PUBKEY: '${path}' holds a PRIVATE key, which must never be compiled "
      "into a program. Give its public half instead:\n"
      "    openssl pkey -in '${path}' -pubout -out PUB.pem")
  endif()
  if(NOT text MATCHES "-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/=\r\n\t ]*)-----END PUBLIC KEY-----")
    message(FATAL_ERROR "ORLENDAR_UPDATE_PUBKEY: '${path}' is not a PEM public key "
      "(-----BEGIN PUBLIC KEY----- ... -----END PUBLIC KEY-----).\n  ${orlendar_keygen_help}")
  endif()
  string(REGEX REPLACE "[\r\n\t ]" "" body "${CMAKE_MATCH_1}")
  string(REGEX MATCHALL "-----BEGIN" blocks "${text}")
  list(LENGTH blocks block_count)
  # An Ed25519 SubjectPublicKeyInfo is 44 bytes, of which the first 12 are
  # fixed (algorithm 1.3.101.112): "MCowBQYDK2VwAyEA" in Base64.
  if(NOT block_count EQUAL 1 OR NOT body MATCHES "^MCowBQYDK2VwAyEA[A-Za-z0-9+/]+=$")
    message(FATAL_ERROR "ORLENDAR_UPDATE_PUBKEY: '${path}' is not one Ed25519 public key.\n  ${orlendar_keygen_help}")
  endif()
  string(LENGTH "${body}" body_length)
  if(NOT body_length EQUAL 60)
    message(FATAL_ERROR "ORLENDAR_UPDATE_PUBKEY: '${path}' is not one Ed25519 public key.\n  ${orlendar_keygen_help}")
  endif()
  set(entries ${${out_list}})
  list(APPEND entries "\"-----BEGIN PUBLIC KEY-----\\n${body}\\n-----END PUBLIC KEY-----\\n\"")
  set(${out_list} ${entries} PARENT_SCOPE)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${path})
endfunction()

set(orlendar_key_files ${ORLENDAR_UPDATE_PUBKEY})

if(ORLENDAR_TEST_KEYS)
  find_program(ORLENDAR_OPENSSL openssl REQUIRED)
  set(ORLENDAR_TEST_KEY_DIR ${PROJECT_BINARY_DIR}/test-keys)
  file(MAKE_DIRECTORY ${ORLENDAR_TEST_KEY_DIR})
  file(CHMOD ${ORLENDAR_TEST_KEY_DIR} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  # "test" is trusted by this build; "other" is a stranger's key.
  orlendar_make_test_key_pair(${ORLENDAR_TEST_KEY_DIR} test)
  orlendar_make_test_key_pair(${ORLENDAR_TEST_KEY_DIR} other)
  set(ORLENDAR_TEST_SIGNING_KEY ${ORLENDAR_TEST_KEY_DIR}/test.key.pem)
  list(APPEND orlendar_key_files ${ORLENDAR_TEST_KEY_DIR}/test.pub.pem)
  message(WARNING "ORLENDAR_TEST_KEYS is on: this build trusts the throwaway key in ${ORLENDAR_TEST_KEY_DIR}. "
    "Never ship it.")
endif()

set(orlendar_key_entries)
foreach(key_file IN LISTS orlendar_key_files)
  orlendar_read_update_key(${key_file} orlendar_key_entries)
endforeach()
list(LENGTH orlendar_key_entries ORLENDAR_UPDATE_PUBKEY_COUNT)
if(ORLENDAR_UPDATE_PUBKEY_COUNT GREATER orlendar_update_key_limit)
  message(FATAL_ERROR "ORLENDAR_UPDATE_PUBKEY: ${ORLENDAR_UPDATE_PUBKEY_COUNT} keys, at most "
    "${orlendar_update_key_limit} are taken.")
endif()

if(ORLENDAR_UPDATE_PUBKEY_COUNT EQUAL 0)
  if(ORLENDAR_REQUIRE_PUBKEY)
    message(FATAL_ERROR "No update signing key: set ORLENDAR_UPDATE_PUBKEY to the Ed25519 public key that "
      "signs the update manifest.\n  ${orlendar_keygen_help}")
  endif()
  message(WARNING "No update signing key (ORLENDAR_UPDATE_PUBKEY is empty): this launcher will refuse every "
    "update manifest.\n  ${orlendar_keygen_help}")
endif()

string(JOIN ",\n    " ORLENDAR_UPDATE_PUBKEY_ENTRIES ${orlendar_key_entries})
if(ORLENDAR_UPDATE_PUBKEY_ENTRIES)
  string(APPEND ORLENDAR_UPDATE_PUBKEY_ENTRIES ",\n    ")
endif()
