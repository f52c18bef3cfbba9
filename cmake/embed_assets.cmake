# Turns the dashboard's files into a C++ source that serves them from memory.
# Inputs: STATIC_DIR, OUTPUT. Each row: URL path | file under STATIC_DIR | media type (all UTF-8).
# The page's scripts are ES modules, which browsers run only when served as JavaScript.
set(rows
  "/|index.html|text/html"
  "/static/dashboard.css|dashboard.css|text/css"
  "/static/js/shared.js|js/shared.js|text/javascript"
  "/static/js/state.js|js/state.js|text/javascript"
  "/static/js/charts.js|js/charts.js|text/javascript"
  "/static/js/live.js|js/live.js|text/javascript"
  "/static/js/historical.js|js/historical.js|text/javascript"
  "/static/js/modal.js|js/modal.js|text/javascript"
  "/static/js/events.js|js/events.js|text/javascript"
  "/static/js/score.js|js/score.js|text/javascript"
  "/static/js/meeting_mode.js|js/meeting_mode.js|text/javascript"
  "/static/js/app.js|js/app.js|text/javascript"
  "/static/js/profiles.js|js/profiles.js|text/javascript"
  "/static/js/startup.js|js/startup.js|text/javascript"
  "/static/js/battery.js|js/battery.js|text/javascript"
  "/static/js/reports.js|js/reports.js|text/javascript"
  "/static/js/machine.js|js/machine.js|text/javascript"
  "/static/js/containers.js|js/containers.js|text/javascript"
  "/static/js/proctree.js|js/proctree.js|text/javascript")

# A page file left out of the table would be a 404 in the built program only: refuse the build.
file(GLOB_RECURSE on_disk RELATIVE "${STATIC_DIR}" "${STATIC_DIR}/*")
foreach(file IN LISTS on_disk)
  if(NOT rows MATCHES "\\|${file}\\|")
    message(FATAL_ERROR "static/${file} is not in the asset table of cmake/embed_assets.cmake")
  endif()
endforeach()

set(arrays "")
set(table "")
set(i 0)
foreach(row IN LISTS rows)
  string(REPLACE "|" ";" parts "${row}")
  list(GET parts 0 url)
  list(GET parts 1 file)
  list(GET parts 2 type)
  file(READ "${STATIC_DIR}/${file}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR size "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # A trailing zero keeps an empty file a valid array; it is not part of the asset.
  string(APPEND arrays "const unsigned char a${i}[] = {${bytes}0};\n")
  string(APPEND table "    {\"${url}\", \"${type}; charset=utf-8\", std::string_view(reinterpret_cast<const char*>(a${i}), ${size})},\n")
  math(EXPR i "${i} + 1")
endforeach()

file(WRITE "${OUTPUT}" "// Generated from static/ at build time; do not edit.\n#include \"server/assets.hpp\"\n\nnamespace kv::server {\nnamespace {\n${arrays}}  // namespace\n\nstd::span<const Asset> assets() {\n  static const Asset table[] = {\n${table}  };\n  return table;\n}\n\n}  // namespace kv::server\n")
