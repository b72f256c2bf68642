# Every header of the terminal runtime is either part of its interface, which
# compiles without the runtime's internals as another subsystem's file would,
# or private, which refuses to: a new header that forgets to say which fails.
# cmake -DCOMPILER=... -DSOURCE_DIR=... -P header_boundary.cmake
cmake_minimum_required(VERSION 3.20)
set(runtime_dir ${SOURCE_DIR}/src/terminals/runtime)
set(interface terminal_runtime.h gate_ticket.h loaded_history.h runtime_listeners.h
  runtime_locks.h terminal_inputs.h transition_kind.h)
set(flags -std=c++20 -fsyntax-only -Wfatal-errors -I${SOURCE_DIR}/src -x c++)

set(includes "")
foreach(header ${interface})
  list(APPEND includes -include ${runtime_dir}/${header})
endforeach()
execute_process(COMMAND ${COMPILER} ${flags} ${includes} /dev/null
  RESULT_VARIABLE failed ERROR_VARIABLE output)
if(failed)
  message(SEND_ERROR "the runtime's interface does not compile without its internals:\n${output}")
endif()

file(GLOB headers RELATIVE ${runtime_dir} ${runtime_dir}/*.h)
foreach(header ${headers})
  if(header IN_LIST interface)
    continue()
  endif()
  execute_process(COMMAND ${COMPILER} ${flags} -include ${runtime_dir}/${header} /dev/null
    RESULT_VARIABLE failed ERROR_VARIABLE output)
  if(NOT failed OR NOT output MATCHES "private to the terminal runtime")
    message(SEND_ERROR "${header} is neither in the interface nor private to the runtime "
      "(include runtime_private.h first):\n${output}")
  endif()
endforeach()
