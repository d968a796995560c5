# g++ 12 at -O2/-O3 reports warnings inside libstdc++'s inlined string, vector and variant code that are known to be
# false (the GCC bug is named at each group). An optimised build turns each off for the files it comes from only, so
# that everywhere else the warning keeps its worth; a debug build keeps them all.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13))
  return()
endif()

# corvantis_gcc12_false_warning(TARGET WARNING FILE...): no -WWARNING for FILEs (in TARGET's source folder).
function(corvantis_gcc12_false_warning target warning)
  get_target_property(folder ${target} SOURCE_DIR)
  list(TRANSFORM ARGN PREPEND "${folder}/")
  set_property(SOURCE ${ARGN} TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS
    "$<$<NOT:$<CONFIG:Debug>>:-Wno-${warning}>")
endfunction()

# std::string's assign, insert and operator+: a memcpy said to overlap by 2^63 bytes (GCC bugs 105329, 105651).
corvantis_gcc12_false_warning(corvantis_platform restrict NetlinkWatcher.cpp)
corvantis_gcc12_false_warning(corvantis_proxy restrict CurlHttps.cpp HttpRequestCodec.cpp ProxyConnectionHttps.cpp)
corvantis_gcc12_false_warning(corvantis_editor_model restrict NSProfileRules.cpp)
# std::vector<uint8_t>'s insert and push_back after a smaller start: a copy said to pass its end (GCC bug 107852).
corvantis_gcc12_false_warning(corvantis_proxy array-bounds Socks4Codec.cpp)
# (the same copy, with -Warray-bounds off, is then reported again as a read past the end)
corvantis_gcc12_false_warning(corvantis_proxy stringop-overread Socks4Codec.cpp)
corvantis_gcc12_false_warning(corvantis_proxy stringop-overflow Socks5Codec.cpp)
# A std::variant moved out of a std::optional, said to be used uninitialized (GCC bug 80635).
corvantis_gcc12_false_warning(corvantis_xpc maybe-uninitialized XpcObject.cpp)
