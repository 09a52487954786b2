# Build-time generators: the embedded web client tables and the application context.

# The content-type table is shared by the generator (which refuses mistyped files) and the server.
add_library(quvo_content_type STATIC src/platform/app/content_type.cpp)
target_include_directories(quvo_content_type PUBLIC src)

add_library(quvo_tools STATIC tools/web_client_builder.cpp)
target_include_directories(quvo_tools PUBLIC src tools)
target_link_libraries(quvo_tools PUBLIC quvo_content_type PkgConfig::BROTLI PkgConfig::GLIB)

add_executable(gen_web_client tools/gen_web_client.cpp)
target_link_libraries(gen_web_client PRIVATE quvo_tools)

add_executable(gen_config tools/gen_config.cpp tools/acl_resolver.cpp)
target_include_directories(gen_config PRIVATE src tools)
target_link_libraries(gen_config PRIVATE nlohmann_json::nlohmann_json)

# quvo_web_client_table(<target> <folder> [<dependencies>...]): a static library holding the tables
# of one web-client folder; a folder made at build time names what makes it instead of its files.
function(quvo_web_client_table target folder)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/generated/${target}")
  if(ARGN)
    set(inputs ${ARGN})
  else()
    file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${folder}/*")
  endif()
  add_custom_command(
    OUTPUT "${out}/web_client_table.cpp" "${out}/web_client_blob.S" "${out}/web_client_blob.bin"
    COMMAND gen_web_client "${folder}" "${out}"
    DEPENDS gen_web_client ${inputs}
    COMMENT "Compressing the web client in ${folder}"
    VERBATIM)
  add_library(${target} STATIC "${out}/web_client_table.cpp" "${out}/web_client_blob.S")
  set_source_files_properties("${out}/web_client_blob.S" PROPERTIES OBJECT_DEPENDS "${out}/web_client_blob.bin")
  target_link_libraries(${target} PUBLIC quvo_platform)
endfunction()

# The client as it ships (cmake/bundle_web_client.cmake): dist/ with its modules built into one.
# QUVO_SHIPPED_CLIENT_STAMP names what makes the folder, for tables built from copies of it.
find_program(QUVO_ESBUILD esbuild REQUIRED)
set(QUVO_SHIPPED_CLIENT_DIR "${CMAKE_BINARY_DIR}/generated/webclient")
set(QUVO_SHIPPED_CLIENT_STAMP "${QUVO_SHIPPED_CLIENT_DIR}.stamp")
file(GLOB_RECURSE QUVO_DIST_FILES CONFIGURE_DEPENDS "${QUVO_WEB_CLIENT_DIR}/*")
add_custom_command(
  OUTPUT "${QUVO_SHIPPED_CLIENT_STAMP}"
  COMMAND ${CMAKE_COMMAND} -DSOURCE=${QUVO_WEB_CLIENT_DIR} -DDIR=${QUVO_SHIPPED_CLIENT_DIR} -DESBUILD=${QUVO_ESBUILD}
          -P "${CMAKE_SOURCE_DIR}/cmake/bundle_web_client.cmake"
  COMMAND ${CMAKE_COMMAND} -E touch "${QUVO_SHIPPED_CLIENT_STAMP}"
  DEPENDS ${QUVO_DIST_FILES} "${CMAKE_SOURCE_DIR}/cmake/bundle_web_client.cmake"
  COMMENT "Building the web client's modules into one"
  VERBATIM)
quvo_web_client_table(quvo_generated_assets "${QUVO_SHIPPED_CLIENT_DIR}" "${QUVO_SHIPPED_CLIENT_STAMP}")

set(QUVO_CONFIG_OUT "${CMAKE_BINARY_DIR}/generated/config")
file(GLOB QUVO_CONFIG_INPUTS CONFIGURE_DEPENDS config/*.json config/capabilities/*.json)
add_custom_command(
  OUTPUT "${QUVO_CONFIG_OUT}/generated_config.cpp"
  COMMAND gen_config "${CMAKE_SOURCE_DIR}/config" "${QUVO_CONFIG_OUT}"
  DEPENDS gen_config ${QUVO_CONFIG_INPUTS}
  COMMENT "Generating the application context from config/"
  VERBATIM)
add_library(quvo_generated_config STATIC "${QUVO_CONFIG_OUT}/generated_config.cpp")
target_link_libraries(quvo_generated_config PUBLIC quvo_platform)

# The page side of the bridge is a .js file, so node's test runner reaches it; the program holds it as
# text. A change to it configures again, which writes the header anew.
set(QUVO_BRIDGE_JS "${CMAKE_SOURCE_DIR}/src/platform/bridge/ipc_bridge.js")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${QUVO_BRIDGE_JS}")
file(READ "${QUVO_BRIDGE_JS}" QUVO_BRIDGE_SOURCE)
if(QUVO_BRIDGE_SOURCE MATCHES "\\)quvo_bridge_js\"")
  message(FATAL_ERROR "src/platform/bridge/ipc_bridge.js must not contain the end of its C++ raw string")
endif()
configure_file(cmake/ipc_bridge_source.h.in "${CMAKE_BINARY_DIR}/generated/bridge/ipc_bridge_source.h" @ONLY)
