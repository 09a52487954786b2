# cmake -DDIR=<client copy> -DPROBE=<module> -P add_app_frame.cmake: adds the benchmark's frame
# report to a copy of the web client, after the client's own module.
file(COPY "${PROBE}" DESTINATION "${DIR}/assets")
get_filename_component(name "${PROBE}" NAME)
file(READ "${DIR}/index.html" page)
string(REPLACE "</head>" "  <script type=\"module\" src=\"/assets/${name}\"></script>\n  </head>" page "${page}")
file(WRITE "${DIR}/index.html" "${page}")
