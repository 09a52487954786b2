# cmake -DSOURCE=<dist> -DDIR=<out> -DESBUILD=<esbuild> [-DPLAIN=ON] -P bundle_web_client.cmake: the web
# client as the program carries it. dist/ holds plain modules, which the page would fetch level by
# level as it finds their imports; here they become one module (the entry's own name), so the first
# frame waits for one script. With PLAIN=ON the folder is copied as it is, for comparison.
file(REMOVE_RECURSE "${DIR}")
file(COPY "${SOURCE}/" DESTINATION "${DIR}")
if(PLAIN)
  return()
endif()
file(GLOB_RECURSE modules "${DIR}/assets/*.js")
file(REMOVE ${modules})
execute_process(
  COMMAND "${ESBUILD}" "${SOURCE}/assets/main.js" --bundle --format=esm --log-level=warning
          "--outfile=${DIR}/assets/main.js"
  RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "esbuild could not build the web client from ${SOURCE}")
endif()
