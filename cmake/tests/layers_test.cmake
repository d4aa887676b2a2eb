# Builds the fixture twice: with high linking low, every include is of a
# linked library (top reaches low through high); without that link, the
# build must fail and name each include that reaches low.
function(build_fixture link_low out_rc out_text)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${FIXTURE} -B ${SCRATCH} -G ${GENERATOR}
                          -DLAYERS_MODULE=${LAYERS_MODULE} -DLINK_LOW=${link_low}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the fixture does not configure:\n${text}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} --build ${SCRATCH}
    RESULT_VARIABLE rc OUTPUT_VARIABLE text ERROR_VARIABLE text)
  set(${out_rc} ${rc} PARENT_SCOPE)
  set(${out_text} "${text}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${SCRATCH})
build_fixture(ON rc text)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "with every link in place the build fails:\n${text}")
endif()

build_fixture(OFF rc text)
if(rc EQUAL 0)
  message(FATAL_ERROR "an include of a library that is not linked passed:\n${text}")
endif()
foreach(expected
    "layers: high/high.h \\(high\\) includes low/low.h of low, which high does not link"
    "layers: top.c \\(top\\) includes low/low.h of low, which top does not link")
  if(NOT text MATCHES "${expected}")
    message(FATAL_ERROR "the failed build does not say \"${expected}\":\n${text}")
  endif()
endforeach()
if(text MATCHES "layers: [^\n]*high/high.c")
  message(FATAL_ERROR "an include of the target's own header was refused:\n${text}")
endif()
