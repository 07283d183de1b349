# Warnings apply to our own code only.
function(vestrel_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# vestrel_module(name DEPS <modules...> LIBS <targets...>)
# Builds src/<name>/*.cpp (and src/<name>/linux/*.cpp) into vestrel_<name>.
# A folder without sources yet becomes an interface library so the graph stays whole.
function(vestrel_module name)
  cmake_parse_arguments(M "" "" "DEPS;LIBS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp
       ${PROJECT_SOURCE_DIR}/src/${name}/linux/*.cpp)
  set(deps "")
  foreach(d IN LISTS M_DEPS)
    list(APPEND deps vestrel_${d})
  endforeach()
  if(srcs)
    add_library(vestrel_${name} STATIC ${srcs})
    target_include_directories(vestrel_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vestrel_${name} PUBLIC ${deps} ${M_LIBS})
    vestrel_warnings(vestrel_${name})
  else()
    add_library(vestrel_${name} INTERFACE)
    target_include_directories(vestrel_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vestrel_${name} INTERFACE ${deps} ${M_LIBS})
  endif()
endfunction()
