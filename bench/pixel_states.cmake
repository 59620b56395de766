# The window's pixels in three states (bench-pixel-states). Included by bench/CMakeLists.txt,
# and by scripts/bench into the base commit's copy, so both windows are shot the same way.
add_executable(bench-pixel-states pixel_states.cpp ${PROJECT_SOURCE_DIR}/tests/fakes/fake_comm.h)
target_include_directories(bench-pixel-states PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(bench-pixel-states PRIVATE ui modbus Qt6::Test)
