# One harness scenario in a fresh process: HOME, LOCALAPPDATA and ZYV_MACHINE_DIR in a fresh
# temporary folder, the data-root variables unset.
file(REMOVE_RECURSE ${TMP})
file(MAKE_DIRECTORY ${TMP}/home ${TMP}/localappdata ${TMP}/machine ${TMP}/crash)
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=ZYV_RUNTIME_DIR --unset=ZYV_HOME
          HOME=${TMP}/home LOCALAPPDATA=${TMP}/localappdata ZYV_MACHINE_DIR=${TMP}/machine
          ZYV_CRASH_DIR=${TMP}/crash ZYV_HARNESS_TMP=${TMP}
          ${HARNESS} --lib=${LIB} --scenario=${SCENARIO}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "bridge_harness --scenario=${SCENARIO} ended with ${rc}")
endif()
