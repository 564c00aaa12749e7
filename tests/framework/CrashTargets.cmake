# The program that the dumper's test lets crash.
add_executable(framework_CrashChild ${CMAKE_CURRENT_SOURCE_DIR}/CrashChild.cpp)
target_link_libraries(framework_CrashChild PRIVATE zorv_framework)
if(TARGET framework_xMiniDumperTest)
  add_dependencies(framework_xMiniDumperTest framework_CrashChild)
  target_compile_definitions(framework_xMiniDumperTest PRIVATE
                             ZORV_CRASH_CHILD="$<TARGET_FILE:framework_CrashChild>")
endif()
