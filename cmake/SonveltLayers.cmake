# The layers of the product and the one direction in which they may depend on each
# other. Two checks use this table:
#   - included while configuring (top CMakeLists.txt): sonvelt_check_link_layers() fails
#     the configuration when a product target links a target of a layer it may not use;
#   - as a script (scripts/check_layers.sh runs `cmake -P cmake/SonveltLayers.cmake`):
#     fails when a product source file includes a header of such a layer.
# A layer is a folder; a file or target belongs to the longest folder of the table that
# holds it. Tests, benchmarks and scripts are outside the layers.
#
#   framework <- audio_output <- renderer;  logging (facade) -> logging/library
#   platform/win32 <- platform/com <- platform/xaudio2, platform/mmdevice <- platform/testing
#   platform/pulse (what the engine's device and the device watcher share about the server)
#     <- platform/xaudio2, platform/mmdevice
#   host <- framework; the player also calls the platform's audio face (platform_audio.h)

if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()

set(SONVELT_LAYERS
  framework
  audio_output
  renderer
  logging
  logging/library
  platform
  platform/win32
  platform/com
  platform/pulse
  platform/xaudio2
  platform/mmdevice
  platform/testing
  host
  host/testing
  host/player
  tools)

# What each layer may use besides itself.
set(SONVELT_LAYER_USES_framework "")
set(SONVELT_LAYER_USES_audio_output framework logging platform/win32)
set(SONVELT_LAYER_USES_renderer audio_output framework logging platform platform/win32 platform/com platform/xaudio2
    platform/mmdevice)
set(SONVELT_LAYER_USES_logging logging/library platform/win32)
set(SONVELT_LAYER_USES_logging/library "")
# platform/ itself holds the CMake targets that gather the folders below it.
set(SONVELT_LAYER_USES_platform platform/win32 platform/com platform/pulse platform/xaudio2 platform/mmdevice platform/testing)
set(SONVELT_LAYER_USES_platform/win32 "")
set(SONVELT_LAYER_USES_platform/com platform/win32)
set(SONVELT_LAYER_USES_platform/pulse "")
set(SONVELT_LAYER_USES_platform/xaudio2 platform/pulse platform/com platform/win32)
set(SONVELT_LAYER_USES_platform/mmdevice platform/pulse platform/com platform/win32)
set(SONVELT_LAYER_USES_platform/testing platform platform/pulse platform/xaudio2 platform/mmdevice platform/com platform/win32)
set(SONVELT_LAYER_USES_host framework)
set(SONVELT_LAYER_USES_host/testing host framework)
set(SONVELT_LAYER_USES_host/player host framework platform platform/xaudio2 platform/com platform/win32)
set(SONVELT_LAYER_USES_tools "")

# sonvelt_layer_of(<path relative to the source root> <out>): the layer, or "" outside.
function(sonvelt_layer_of path out)
  set(best "")
  foreach(layer IN LISTS SONVELT_LAYERS)
    string(FIND "${path}/" "${layer}/" at)
    if(at EQUAL 0)
      string(LENGTH "${layer}" length)
      string(LENGTH "${best}" bestLength)
      if(length GREATER bestLength)
        set(best "${layer}")
      endif()
    endif()
  endforeach()
  set(${out} "${best}" PARENT_SCOPE)
endfunction()

# sonvelt_layer_allows(<from> <to> <out>): TRUE when layer `from` may use layer `to`.
function(sonvelt_layer_allows from to out)
  if(from STREQUAL to OR to STREQUAL "" OR from STREQUAL "")
    set(${out} TRUE PARENT_SCOPE)
  elseif(to IN_LIST SONVELT_LAYER_USES_${from})
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()

# sonvelt_fail_on_crossings(<what> <list>): stops with every crossing listed, if any.
function(sonvelt_fail_on_crossings what crossings)
  if(crossings)
    list(JOIN crossings "\n  " text)
    message(FATAL_ERROR "${what} against the layering (see cmake/SonveltLayers.cmake):\n  ${text}")
  endif()
endfunction()

# ---- links, while configuring -----------------------------------------------------------

function(sonvelt_collect_targets directory out)
  get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
  foreach(subdirectory IN LISTS subdirectories)
    sonvelt_collect_targets("${subdirectory}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

function(sonvelt_target_layer target out)
  get_target_property(directory ${target} SOURCE_DIR)
  file(RELATIVE_PATH relative "${PROJECT_SOURCE_DIR}" "${directory}")
  sonvelt_layer_of("${relative}" layer)
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

function(sonvelt_check_link_layers)
  sonvelt_collect_targets("${PROJECT_SOURCE_DIR}" targets)
  set(crossings "")
  foreach(target IN LISTS targets)
    sonvelt_target_layer(${target} from)
    if(from STREQUAL "")
      continue()
    endif()
    get_target_property(type ${target} TYPE)
    set(links "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${target} LINK_LIBRARIES)
      if(direct)
        list(APPEND links ${direct})
      endif()
    endif()
    get_target_property(interface ${target} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND links ${interface})
    endif()
    list(REMOVE_DUPLICATES links)
    foreach(link IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" link "${link}")
      if(NOT TARGET "${link}")
        continue()
      endif()
      get_target_property(imported "${link}" IMPORTED)
      if(imported)
        continue()
      endif()
      sonvelt_target_layer("${link}" to)
      sonvelt_layer_allows("${from}" "${to}" allowed)
      if(NOT allowed)
        list(APPEND crossings "${target} (${from}) links ${link} (${to})")
      endif()
    endforeach()
  endforeach()
  sonvelt_fail_on_crossings(Links "${crossings}")
endfunction()

# ---- includes, as a script ----------------------------------------------------------------

if(CMAKE_SCRIPT_MODE_FILE)
  get_filename_component(root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
  set(sources "")
  foreach(layer IN LISTS SONVELT_LAYERS)
    file(GLOB_RECURSE found "${root}/${layer}/*.h" "${root}/${layer}/*.cpp")
    list(APPEND sources ${found})
  endforeach()
  list(REMOVE_DUPLICATES sources)
  set(crossings "")
  set(checked 0)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative "${root}" "${source}")
    get_filename_component(folder "${relative}" DIRECTORY)
    sonvelt_layer_of("${folder}" from)
    file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" header "${line}")
      # Relative to the including file first, then to the source root, as the compiler looks.
      get_filename_component(beside "${root}/${folder}/${header}" ABSOLUTE)
      if(EXISTS "${beside}")
        set(target "${beside}")
      elseif(EXISTS "${root}/${header}")
        get_filename_component(target "${root}/${header}" ABSOLUTE)
      else()
        list(APPEND crossings "${relative}: \"${header}\" is no file of the tree")
        continue()
      endif()
      file(RELATIVE_PATH targetRelative "${root}" "${target}")
      get_filename_component(targetFolder "${targetRelative}" DIRECTORY)
      sonvelt_layer_of("${targetFolder}" to)
      math(EXPR checked "${checked} + 1")
      if(to STREQUAL "" AND NOT targetFolder STREQUAL "")
        list(APPEND crossings "${relative} (${from}) includes ${targetRelative}, which is in no layer")
        continue()
      endif()
      sonvelt_layer_allows("${from}" "${to}" allowed)
      if(NOT allowed)
        list(APPEND crossings "${relative} (${from}) includes ${targetRelative} (${to})")
      endif()
    endforeach()
  endforeach()
  sonvelt_fail_on_crossings(Includes "${crossings}")
  list(LENGTH sources files)
  message(STATUS "layers: ${checked} includes in ${files} files follow the layering")
endif()
