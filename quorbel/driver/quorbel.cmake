# The extension executable `quorbel` (driver, token, sessions in driver/),
# over quorbel_keys. Included from quorbel/CMakeLists.txt.

# The driver classes as a library, shared by the executable and the tests.
add_library(quorbel_driver STATIC
  driver/Quorbel.cpp
  driver/QuorbelDriver.cpp
  driver/QuorbelLog.cpp
  driver/QuorbelSession.cpp)
target_include_directories(quorbel_driver PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(quorbel_driver PUBLIC quorbel_keys velmo_brellix velmo_extensions velmo_foundation)

add_executable(quorbel driver/main.cpp)
target_link_libraries(quorbel PRIVATE quorbel_driver)

# The installable manifest and the grant of the extension's entitlements,
# naming the built executable (install with velmo-extctl install FILE).
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/share/quorbel/quorbel.json CONTENT
"{
  \"identifier\": \"com.velmo.Brellix.quorbel\",
  \"extensionPoint\": \"com.velmo.brx-tokens\",
  \"executable\": \"$<TARGET_FILE:quorbel>\",
  \"principalClass\": \"QuorbelDriver\",
  \"localizedName\": \"Quorbel\",
  \"attributes\": {\"com.velmo.brx.class-id\": \"com.velmo.quorbel\"}
}
")
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/share/quorbel/quorbel.entitlements.json CONTENT
"{
  \"executable\": \"$<TARGET_FILE:quorbel>\",
  \"entitlements\": {
    \"com.velmo.keystore.access-vaultry-keys\": true,
    \"com.velmo.keystore.sik.access\": true,
    \"com.velmo.private.velmocredentialmanager.allow\": true,
    \"com.velmo.security.app-sandbox\": true
  }
}
")
