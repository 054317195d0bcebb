# Checks that includes and links between our libraries point downward only: each library may
# include its own headers and those of the libraries below it that it is built on, nothing above
# and nothing beside, and its targets (tests included) link only those. Run as a test:
# cmake -DSOURCE_DIR=<repository> [-DLINKS=<build>/layer_links.txt] -P cmake/CheckLayers.cmake
# (the links as the configure wrote them, cmake/LayerLinks.cmake; without it, includes alone).
#
# Each row: the library's directory, the prefix of its headers (quib/<prefix>/), then the prefixes
# it may include. The table follows the libraries' link lines; a new dependency is added here
# on purpose, not by accident.
cmake_minimum_required(VERSION 3.25)

set(layers
  "libs/common/quib-checks|checks|"
  "libs/common/quib-log|log|"
  "libs/common/quib-codec|codec|"
  "libs/common/quib-database|database|checks"
  "libs/common/quib-rpc|rpc|codec"
  "libs/common/quib-process|process|"
  "libs/common/quib-digest|digest|"
  "libs/common/quib-files|files|"
  "libs/common/quib-url|url|"
  "libs/common/quib-ws-stream|ws_stream|codec"
  "libs/quib-changes|changes|database"
  "libs/quib-models|models|codec,database,digest,url,changes,checks"
  "libs/quib-tls|tls|codec,models"
  "libs/quib-templates|templates|codec,models"
  "libs/quib-keystore|keystore|codec"
  "libs/quib-crypto|crypto|codec,database,models,keystore"
  "libs/quib-plugins|plugins|codec,database,models,templates,keystore,crypto,tls,http,api,digest,url,ws_stream,process,checks"
  "libs/quib-sync|sync|codec,database,models,digest,files"
  "libs/quib-http|http|codec,models,tls,url,checks"
  "libs/quib-grpc|grpc|codec,models,tls,http,plugins,digest,process,checks"
  "libs/quib-lifecycle|lifecycle|codec,database,changes,models"
  "libs/quib-api|api|codec,models,tls,http"
  "libs/quib-send|send|codec,database,models,tls,templates,plugins,http,url,checks"
  "libs/quib-commands|commands|codec,database,models,templates,plugins,sync,import"
  "libs/quib-git|git|codec,process,url"
  "shell/quib-permissions|permissions|codec"
  "shell/quib-shell|shell|codec,permissions,url,ws_stream,checks"
  "shell/quib-shell-utils|shell_utils|codec,url"
  "shell/quib-system-appearance|system_appearance|shell"
  "shell/quib-window|window|codec,shell,files,digest,checks"
  "shell/quib-fonts|fonts|"
  "shell/quib-mac-window|mac_window|codec,shell"
  "shell/quib-app-client|app_client|digest,codec,database,rpc,models,changes,tls,templates,plugins,http,lifecycle,api,send,commands,shell,permissions,keystore,crypto,process,git,sync,ws,grpc,plugin_host,import,files,shell_utils,system_appearance,window,fonts,mac_window,url,checks"
  "libs/quib-ws|ws|codec,database,models,tls,templates,plugins,http,url,ws_stream,checks"
  "libs/quib-plugin-host|plugin_host|codec,database,models,tls,templates,plugins,http,send,digest"
  "shell/quib-app|app|codec,models,app_client,shell"
  "libs/quib-import|import|codec,database,models,templates,digest"
)

set(faults "")
# The prefix of the library whose directory holds `dir` (its own or a subdirectory), or none.
function(owner_of dir out)
  set(found "")
  foreach(row IN LISTS layers)
    string(REPLACE "|" ";" fields "${row}")
    list(GET fields 0 row_dir)
    if(dir STREQUAL row_dir OR dir MATCHES "^${row_dir}/")
      list(GET fields 1 found)
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

if(DEFINED LINKS)
  file(STRINGS "${LINKS}" links)
else()
  set(links "")
endif()

foreach(row IN LISTS layers)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 dir)
  list(GET fields 1 own)
  list(LENGTH fields count)
  # Every library takes its loggers from quib-log, the floor below them all.
  set(allowed "${own}" log)
  if(count GREATER 2)
    list(GET fields 2 below)
    string(REPLACE "," ";" below "${below}")
    list(APPEND allowed ${below})
  endif()
  # Tests belong to their library and may also use the test support of the libraries below.
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${dir}/*.hpp" "${SOURCE_DIR}/${dir}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"quib/[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX MATCH "quib/([a-z_]+)/" _ "${line}")
      set(target "${CMAKE_MATCH_1}")
      if(NOT target IN_LIST allowed)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        string(APPEND faults "  ${shown}: ${line} (${own} may include: ${allowed})\n")
      endif()
    endforeach()
  endforeach()
  foreach(link IN LISTS links)
    string(REPLACE "|" ";" link_fields "${link}")
    list(GET link_fields 0 from)
    list(GET link_fields 1 linking)
    list(GET link_fields 2 to)
    owner_of("${from}" from_owner)
    owner_of("${to}" to_owner)
    if(from_owner STREQUAL own AND to_owner AND NOT to_owner IN_LIST allowed)
      string(APPEND faults "  ${from}: ${linking} links a target of ${to} (${own} may link: ${allowed})\n")
    endif()
  endforeach()
endforeach()

# Inside the application, the command bodies (src/commands/) sit on its services (the rest of
# src/): a service never includes a command's header.
file(GLOB services "${SOURCE_DIR}/shell/quib-app-client/src/*.hpp" "${SOURCE_DIR}/shell/quib-app-client/src/*.cpp"
     "${SOURCE_DIR}/shell/quib-app-client/src/change_delivery/*.hpp" "${SOURCE_DIR}/shell/quib-app-client/src/change_delivery/*.cpp"
     "${SOURCE_DIR}/shell/quib-app-client/include/quib/app_client/*.hpp")
foreach(source IN LISTS services)
  file(STRINGS "${source}" includes REGEX "^#include \"(\\.\\./)*commands/")
  foreach(line IN LISTS includes)
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
    string(APPEND faults "  ${shown}: ${line} (a service includes a command's header)\n")
  endforeach()
endforeach()

if(faults)
  message(FATAL_ERROR "Includes or links that point up or sideways:\n${faults}")
endif()
message(STATUS "Every include and link points down its library's dependencies")
