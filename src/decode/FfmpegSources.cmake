# The sources of the decoding module monodar_decode.so, in one list for the module
# (src/decode/CMakeLists.txt) and the decoder's fuzz target (fuzz/CMakeLists.txt), which links
# them in directly with its own instrumentation.
set(MONODAR_FFMPEG_MODULE_SOURCES
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegIo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegSource.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegStreamReader.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegFlacFrames.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegScaling.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegSourceHandle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegPlayback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegFlacWriter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FfmpegModule.cpp)
