# Writes the files the package takes from the built program, so that they
# never drift from its flags: the shell completion scripts, the manual page
# (when help2man is installed), and the compressed changelog.
#
#   cmake -DPROGRAM=... -DOUT=... -DCHANGELOG=... -DGZIP=... [-DHELP2MAN=... -DH2M=...] -P generate.cmake

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${rc}\n${err}")
  endif()
endfunction()

file(MAKE_DIRECTORY "${OUT}/completions")
foreach(pair "bash;vistrel" "zsh;_vistrel" "fish;vistrel.fish")
  list(GET pair 0 shell)
  list(GET pair 1 name)
  run("${PROGRAM}" completion ${shell} OUTPUT_FILE "${OUT}/completions/${name}")
endforeach()

# Debian wants both at maximum compression and without the time stamp gzip
# would otherwise put into them, so that rebuilding gives the same bytes.
if(HELP2MAN)
  # help2man reads GNU-style help: the usage first, on "Usage:" lines, and
  # an "Options:" section. The program's help is laid out for a terminal, so
  # help2man is shown the same text rearranged, by a stand-in of the same
  # name, and the examples go in verbatim rather than filled into a paragraph.
  execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} --help: ${rc}")
  endif()
  set(usage "")
  if(help MATCHES "\nUsage:\n((  [^\n]+\n)+)")
    set(block "${CMAKE_MATCH_1}")
    string(REPLACE "${block}" "" help "${help}")
    string(REPLACE "\nUsage:\n" "\n" help "${help}")
    string(REGEX REPLACE "^  " "Usage: " block "${block}")
    string(REGEX REPLACE "\n  ([^\n])" "\n  or:  \\1" usage "${block}")
  endif()
  set(examples "")
  if(help MATCHES "\nExamples:\n((  [^\n]+\n)+)")
    set(block "${CMAKE_MATCH_1}")
    string(REPLACE "${block}" "" help "${help}")
    string(REPLACE "\nExamples:\n" "\n" help "${help}")
    string(REGEX REPLACE "(^|\n)  " "\\1" block "${block}")
    string(REPLACE "\\" "\\e" block "${block}")
    string(REPLACE "-" "\\-" block "${block}")
    set(examples "[EXAMPLES]\n.nf\n${block}.fi\n")
  endif()
  string(REPLACE "\nFlags:\n" "\nOptions:\n" help "${help}")
  string(REPLACE "\nAvailable Commands:\n" "\nCommands:\n" help "${help}")
  string(REGEX REPLACE "\n\n\n+" "\n\n" help "${help}")

  set(stage "${OUT}/help2man")
  file(MAKE_DIRECTORY "${stage}")
  file(WRITE "${stage}/help.txt" "${usage}\n${help}")
  file(READ "${H2M}" include)
  file(WRITE "${stage}/vistrel.h2m" "${include}\n${examples}")
  file(WRITE "${stage}/vistrel" "#!/bin/sh\nexec cat '${stage}/help.txt'\n")
  file(CHMOD "${stage}/vistrel" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
       WORLD_READ WORLD_EXECUTE)
  run("${HELP2MAN}" --no-info --section=1 "--source=vistrel ${VERSION}" --version-string=${VERSION}
      "--name=serve an RTSP camera to browsers as HLS" "--include=${stage}/vistrel.h2m"
      --output=${OUT}/vistrel.1 "${stage}/vistrel")
  run("${GZIP}" -9nf "${OUT}/vistrel.1")
endif()
run("${GZIP}" -9n -c "${CHANGELOG}" OUTPUT_FILE "${OUT}/changelog.gz")
