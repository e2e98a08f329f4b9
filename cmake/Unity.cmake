# Unity builds: each target compiles its sources in batches of up to sixteen (today that is
# every target whole), one translation unit per batch. Most of a translation unit's time goes
# on the third-party headers (JSON, Asio, GoogleTest) and on the templates it instantiates from
# them; a batch reads and compiles them once for all its sources. The result is the same
# program, compiled in fewer, larger pieces; PELBUX_UNITY=OFF compiles every source alone
# (quicker rebuilds after a one-file edit).
#
# Sources of one target therefore share a translation unit: file-local names (anonymous
# namespaces, static functions) must be unique within a target, or live in a header that the
# files share.
option(PELBUX_UNITY "Compile each target's sources in batches (unity build)" ON)
if(PELBUX_UNITY)
  set(PELBUX_UNITY_BATCH 16 CACHE STRING "Most sources in one unity batch (0: a target's all)")
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE ${PELBUX_UNITY_BATCH})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC takes a source included into the batch file for a header, and then reports every
    # coroutine frame that refers to a file-local type as "a header type with internal
    # linkage". In a normal build the warning never fires on these sources; here it is only
    # an artefact of the batching.
    add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
  endif()
endif()
