# Runs PROGRAM with ARGS (comma-separated) and writes its standard output to OUTPUT; with
# GZIP set, to OUTPUT.gz compressed instead. Used to generate files from the built program.
string(REPLACE "," ";" args "${ARGS}")
execute_process(COMMAND "${PROGRAM}" ${args} OUTPUT_FILE "${OUTPUT}.tmp" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUTPUT}.tmp")
  message(FATAL_ERROR "${PROGRAM} ${args} failed: ${rc}")
endif()
if(GZIP)
  # -n leaves out the name and time, so the same input gives the same bytes.
  execute_process(COMMAND "${GZIP}" -9 -n -c "${OUTPUT}.tmp" OUTPUT_FILE "${OUTPUT}.gz" RESULT_VARIABLE rc)
  file(REMOVE "${OUTPUT}.tmp")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "gzip failed: ${rc}")
  endif()
else()
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
endif()
