# Where CURL_Init finds libcurl.dll: folders laid out as hosts lay them out,
# with DRAVOK.dll in a folder of its own ("kit"), the host program in
# another ("host"), the current folder a third ("cwd") and a PATH folder a
# fourth ("path"). Each case puts libcurl.dll in some of them and names the
# folder it must come from, and whether the warning line must be traced.
# A copy in the current folder is never loaded: only the one on PATH, or
# none at all.
# Arguments: -DWINE= -DHOST=<load_order_host.exe> -DDLL=<DRAVOK.dll>
#            -DCURL=<libcurl.dll> -DWORK=<scratch dir>
set(cases
  # name        libcurl.dll in       expected  warned
  "beside       kit,host,cwd,path    kit       0"
  "program      host,cwd,path        host      0"
  "current      cwd,path             path      1"
  "on-path      path                 path      1"
  "only-current cwd                  -         0"
  "nowhere      -                    -         0")
foreach(case IN LISTS cases)
  string(REGEX REPLACE " +" ";" fields "${case}")
  list(GET fields 0 name)
  list(GET fields 1 places)
  list(GET fields 2 expected)
  list(GET fields 3 warned)
  string(REPLACE "," ";" places "${places}")
  list(REMOVE_ITEM places "-")

  set(dir ${WORK}/${name})
  file(REMOVE_RECURSE ${dir})
  file(MAKE_DIRECTORY ${dir}/kit ${dir}/host ${dir}/cwd ${dir}/path)
  file(COPY ${DLL} DESTINATION ${dir}/kit)
  file(COPY ${HOST} DESTINATION ${dir}/host)
  foreach(place IN LISTS places)
    file(COPY ${CURL} DESTINATION ${dir}/${place})
  endforeach()
  get_filename_component(host_name ${HOST} NAME)
  get_filename_component(dll_name ${DLL} NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "WINEPATH=${dir}/path"
      ${WINE} ${dir}/host/${host_name} ${dir}/kit/${dll_name}
    WORKING_DIRECTORY ${dir}/cwd RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${name}: the host failed (${rc}):\n${out}${err}")
  endif()
  string(STRIP "${out}" out)
  string(TOLOWER "${out}" out_lower)
  if(expected STREQUAL "-")
    set(pattern "^init=0 warned=${warned} curl=$")
  else()
    set(pattern "^init=1 warned=${warned} curl=.*[\\\\/]${name}[\\\\/]${expected}[\\\\/]libcurl\\.dll$")
  endif()
  if(NOT out_lower MATCHES "${pattern}")
    message(FATAL_ERROR "${name}: expected libcurl.dll from '${expected}', warned=${warned}; the host said:\n${out}")
  endif()
  message(STATUS "${name}: ${out}")
endforeach()
