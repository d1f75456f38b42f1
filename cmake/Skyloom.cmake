# skyloom_library(<target> [SHARED|MODULE] [SOURCES <files...>] DEPS <targets...> [SYSTEM_LIBS <libs...>])
# Builds the .cpp files of the calling folder into one library: the files named
# by SOURCES, or else every file of the folder that no earlier library of the
# same folder took. Headers sit beside their sources and are included by path
# from the repository root. Each library joins the list of its folder, which
# the test programs link by (see tests/CMakeLists.txt).
function(skyloom_library target)
  cmake_parse_arguments(ARG "SHARED;MODULE" "" "SOURCES;DEPS;SYSTEM_LIBS" ${ARGN})
  if(ARG_SOURCES)
    list(TRANSFORM ARG_SOURCES PREPEND ${CMAKE_CURRENT_SOURCE_DIR}/)
    set(srcs ${ARG_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
    get_property(taken DIRECTORY PROPERTY SKYLOOM_TAKEN_SOURCES)
    if(taken)
      list(REMOVE_ITEM srcs ${taken})
    endif()
  endif()
  set_property(DIRECTORY APPEND PROPERTY SKYLOOM_TAKEN_SOURCES ${srcs})
  file(RELATIVE_PATH folder ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # A plug-in is loaded, never linked: programs do not link it by folder.
  if(NOT ARG_MODULE)
    set_property(GLOBAL APPEND PROPERTY SKYLOOM_FOLDER_LIBS_${folder} ${target})
  endif()
  set_property(GLOBAL APPEND PROPERTY SKYLOOM_GRAPH_LIBS ${target})
  if(ARG_SHARED)
    add_library(${target} SHARED ${srcs})
  elseif(ARG_MODULE)
    add_library(${target} MODULE ${srcs})
  elseif(srcs)
    add_library(${target} STATIC ${srcs})
    set_property(GLOBAL APPEND PROPERTY SKYLOOM_ALL_LIBS ${target})
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS} ${ARG_SYSTEM_LIBS})
    return()
  endif()
  target_link_libraries(${target} PUBLIC ${ARG_DEPS} ${ARG_SYSTEM_LIBS} Threads::Threads)
endfunction()

# skyloom_folder_libs(<out-var> <folder>): the libraries built from a folder of
# the tree (relative to its root, e.g. platform/coreservices); empty for a
# folder of headers only.
function(skyloom_folder_libs out folder)
  get_property(libs GLOBAL PROPERTY SKYLOOM_FOLDER_LIBS_${folder})
  set(${out} ${libs} PARENT_SCOPE)
endfunction()

# skyloom_subdirs(): add every sub-folder that has a CMakeLists.txt.
function(skyloom_subdirs)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child ${children})
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()

# Every library built by skyloom_library joins this list, so tools and
# benchmarks can link the lot without naming each one.
define_property(GLOBAL PROPERTY SKYLOOM_ALL_LIBS BRIEF_DOCS "all libs" FULL_DOCS "all static libraries of the project")
macro(skyloom_register_lib target)
  set_property(GLOBAL APPEND PROPERTY SKYLOOM_ALL_LIBS ${target})
  set_property(GLOBAL APPEND PROPERTY SKYLOOM_GRAPH_LIBS ${target})
endmacro()

# skyloom_check_library_graph(): the project's libraries must form a DAG, so
# that each links after everything it uses in one pass and a program links
# only what it reaches. Stops the configure step on the first cycle, naming it.
function(_skyloom_library_deps out target)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(deps ${target} INTERFACE_LINK_LIBRARIES)
  else()
    get_target_property(deps ${target} LINK_LIBRARIES)
  endif()
  get_property(project_libs GLOBAL PROPERTY SKYLOOM_GRAPH_LIBS)
  set(result "")
  foreach(d IN LISTS deps)
    if(d IN_LIST project_libs)
      list(APPEND result ${d})
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

function(_skyloom_visit target path)
  get_property(done GLOBAL PROPERTY _SKYLOOM_VISITED_${target})
  if(done)
    return()
  endif()
  if(target IN_LIST path)
    list(FIND path ${target} at)
    list(SUBLIST path ${at} -1 loop)
    list(APPEND loop ${target})
    list(JOIN loop " -> " text)
    message(FATAL_ERROR "The libraries form a cycle: ${text}. "
                        "Move the code that one of them borrows downwards, so that every DEPS points down.")
  endif()
  list(APPEND path ${target})
  _skyloom_library_deps(deps ${target})
  foreach(d IN LISTS deps)
    _skyloom_visit(${d} "${path}")
  endforeach()
  set_property(GLOBAL PROPERTY _SKYLOOM_VISITED_${target} TRUE)
endfunction()

function(skyloom_check_library_graph)
  get_property(libs GLOBAL PROPERTY SKYLOOM_GRAPH_LIBS)
  foreach(lib IN LISTS libs)
    _skyloom_visit(${lib} "")
    get_target_property(multiplicity ${lib} LINK_INTERFACE_MULTIPLICITY)
    if(multiplicity)
      message(FATAL_ERROR "${lib} sets LINK_INTERFACE_MULTIPLICITY: a library that needs repeating on the link line is part of a cycle.")
    endif()
  endforeach()
endfunction()

# The folders' stack, bottom first: one entry a layer, the folders of a layer
# separated by spaces. A file may include the headers of its own layer and of
# the layers below it, never of one above. A folder under another takes its
# parent's layer unless it is named itself: the whole of platform/ is the
# floor, the low-level kernels of platform/kernels included. Folders named
# nowhere (tests/, bench/, fuzz/) are not checked.
set(SKYLOOM_LAYERS
  "platform"
  "records"
  "utilities"
  "pixel"
  "camera_driver"
  "media"
  "live guiding tav bayer_codec"
  "stacking"
  "photometry"
  "image_windows"
  "app")

# _skyloom_layer_of(<out> <path>): the layer number of a path relative to the
# root (the deepest named folder that holds it), or -1.
function(_skyloom_layer_of out path)
  set(best -1)
  set(best_length 0)
  set(index 0)
  foreach(layer IN LISTS SKYLOOM_LAYERS)
    string(REPLACE " " ";" folders "${layer}")
    foreach(folder IN LISTS folders)
      string(LENGTH "${folder}" length)
      string(FIND "${path}" "${folder}/" at)
      if(at EQUAL 0 AND length GREATER best_length)
        set(best ${index})
        set(best_length ${length})
      endif()
    endforeach()
    math(EXPR index "${index} + 1")
  endforeach()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

# skyloom_check_include_layers(): stops the configure step when a source or
# header of a named folder includes a header of a folder above its own layer,
# naming every such include.
function(skyloom_check_include_layers)
  set(files "")
  foreach(layer IN LISTS SKYLOOM_LAYERS)
    string(REPLACE " " ";" folders "${layer}")
    foreach(folder IN LISTS folders)
      file(GLOB_RECURSE more RELATIVE ${CMAKE_SOURCE_DIR}
           ${CMAKE_SOURCE_DIR}/${folder}/*.h ${CMAKE_SOURCE_DIR}/${folder}/*.hpp
           ${CMAKE_SOURCE_DIR}/${folder}/*.c ${CMAKE_SOURCE_DIR}/${folder}/*.cpp)
      list(APPEND files ${more})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES files)
  set(found "")
  foreach(f IN LISTS files)
    _skyloom_layer_of(own ${f})
    file(STRINGS ${CMAKE_SOURCE_DIR}/${f} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+/")
    foreach(line IN LISTS includes)
      if(NOT line MATCHES "\"([^\"]+)\"")
        continue()
      endif()
      set(header ${CMAKE_MATCH_1})
      _skyloom_layer_of(theirs ${header})
      if(theirs GREATER own)
        list(GET SKYLOOM_LAYERS ${own} own_layer)
        list(GET SKYLOOM_LAYERS ${theirs} their_layer)
        string(APPEND found "\n  ${f} (layer \"${own_layer}\") includes ${header} (layer \"${their_layer}\")")
      endif()
    endforeach()
  endforeach()
  if(found)
    message(FATAL_ERROR "Headers included from above a file's own layer (SKYLOOM_LAYERS in cmake/Skyloom.cmake):"
                        "${found}\nMove what the lower file needs down, or the file up.")
  endif()
endfunction()

# skyloom_path_definitions(<target> <NAME> <path> [<NAME> <path>...]): the
# target's sources see each NAME (declared in cmake/BuildPaths.h) as a string
# constant naming the path. The paths are defined in one generated source of
# the target, so its other objects do not depend on where the tree was checked
# out, and the compiler cache that one checkout's builds filled serves every
# other checkout (CI builds a fresh clone).
function(skyloom_path_definitions target)
  set(pairs ${ARGN})
  list(GET pairs 0 first)
  string(TOLOWER "${first}" first)
  set(source ${CMAKE_BINARY_DIR}/paths/${target}.${first}.cpp)
  set(content "// Generated by skyloom_path_definitions (cmake/Skyloom.cmake).\n")
  while(pairs)
    list(POP_FRONT pairs name path)
    string(TOLOWER "${name}" symbol)
    string(REPLACE "\\" "\\\\" path "${path}")
    string(REPLACE "\"" "\\\"" path "${path}")
    string(APPEND content "extern \"C\" const char ${symbol}[] = \"${path}\";\n")
    target_compile_definitions(${target} PRIVATE ${name}=${symbol})
  endwhile()
  file(CONFIGURE OUTPUT ${source} CONTENT "${content}" @ONLY)
  target_sources(${target} PRIVATE ${source})
  get_target_property(included ${target} SKYLOOM_BUILD_PATHS)
  if(NOT included)
    # Found through the -I of the source root; the option names no absolute path.
    target_compile_options(${target} PRIVATE "SHELL:-include cmake/BuildPaths.h")
    set_target_properties(${target} PROPERTIES SKYLOOM_BUILD_PATHS ON)
  endif()
endfunction()
