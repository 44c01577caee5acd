# Unit tests of the logging objects.
include(logging_tests.cmake)

# The tests that drive several threads (the dispatcher, the connection, the
# resolver, the tasks, the raw queues, the chain, streaming and calls from
# several threads) carry the label "concurrency": scripts/test.sh also runs
# them under ThreadSanitizer, building only them (target vxn_concurrency_tests).
set(vxn_concurrency_tests globals_queues_test AsyncTask_test dpp_lan_resolver_thread_test
    TCPIP_Port_test vxn_ctrl_brd_dpp_chain_test DataDispatcherThr_test
    vxn_ctrl_brd_dpp_chain_control_test dpp_lan_resolver_test DLL_DPP_commands_test
    DLL_DPP_data_test robustness_test streaming_test list_hold_back_test chain_ready_test
    connection_loss_test
    answer_waiter_test DLL_DPP_data_lock_test nexus_file_test interruption_test)
add_custom_target(vxn_concurrency_tests)
function(vxn_concurrency_label name out)
    set(${out} "" PARENT_SCOPE)
    if(name IN_LIST vxn_concurrency_tests)
        add_dependencies(vxn_concurrency_tests ${name})
        set(${out} LABELS concurrency PARENT_SCOPE)
    endif()
endfunction()

# Unit tests of internal classes: they link the library's objects directly.
function(vxn_unit_test name)
    add_executable(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE vxn_core_static GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
    vxn_concurrency_label(${name} labels)
    if(labels)
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES ${labels})
    else()
        gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30)
    endif()
endfunction()

vxn_unit_test(utilities_test utilities_test.cpp)
vxn_unit_test(api_frame_test api_frame_test.cpp)
vxn_unit_test(globals_test globals_test.cpp)
vxn_unit_test(globals_queues_test globals_queues_test.cpp)
vxn_unit_test(answer_registry_test answer_registry_test.cpp)
vxn_unit_test(frames_test frames_test.cpp)
vxn_unit_test(frame_finder_test frame_finder_test.cpp)
vxn_unit_test(dpp_math_test dpp_math_test.cpp)
vxn_unit_test(AsyncTask_test AsyncTask_test.cpp)
vxn_unit_test(dpp_lan_resolver_thread_test dpp_lan_resolver_thread_test.cpp)
target_link_libraries(dpp_lan_resolver_thread_test PRIVATE vxn_log_test_support)
vxn_unit_test(firmware_file_test firmware_file_test.cpp)
vxn_unit_test(acquisition_switch_test acquisition_switch_test.cpp)

# Tests against simulated chains over loopback TCP.
function(vxn_sim_test name)
    vxn_unit_test(${name} ${ARGN})
    target_link_libraries(${name} PRIVATE vxn_sim)
endfunction()
vxn_sim_test(TCPIP_Port_test TCPIP_Port_test.cpp)
vxn_sim_test(vxn_ctrl_brd_dpp_chain_test vxn_ctrl_brd_dpp_chain_test.cpp)
vxn_sim_test(DataDispatcherThr_test DataDispatcherThr_test.cpp)
vxn_sim_test(vxn_ctrl_brd_dpp_chain_control_test vxn_ctrl_brd_dpp_chain_control_test.cpp)
# A caller giving up the library's long waits.
vxn_sim_test(interruption_test interruption_test.cpp)
# The data functions on a store the test locks itself.
vxn_sim_test(DLL_DPP_data_lock_test DLL_DPP_data_lock_test.cpp)
target_link_libraries(DLL_DPP_data_lock_test PRIVATE vxn_log_test_support)

# Through the shared library, as an application uses it.
# Tests that stream at the simulator's full rate take the lock `full_rate`:
# two of them at once on two cores (and under a sanitizer) starve each
# other's threads past the answer time-outs they check, so ctest runs them
# one after the other, beside the lighter tests (FULL_RATE). A test that
# checks answer times while it streams needs the processors to itself
# (ALONE).
function(vxn_api_test name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "FULL_RATE;ALONE" "" "")
    set(full_rate "")
    if(arg_FULL_RATE)
        set(full_rate RESOURCE_LOCK full_rate)
    endif()
    if(arg_ALONE)
        list(APPEND full_rate RUN_SERIAL TRUE)
    endif()
    add_executable(${name} ${arg_UNPARSED_ARGUMENTS})
    # The tests reach into library headers, which use the lock wrappers.
    target_link_libraries(${name} PRIVATE VXN_DPP vxn_client vxn_sim vxn_thread_safety
                                          GTest::gtest_main)
    target_include_directories(${name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}
                               ${VXN_LIBRARY_HEADER_DIRS})
    vxn_concurrency_label(${name} labels)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120 ${labels}
                         ${full_rate})
endfunction()
vxn_api_test(dpp_lan_resolver_test dpp_lan_resolver_test.cpp)
vxn_api_test(DLL_DPP_commands_test DLL_DPP_commands_test.cpp)
vxn_api_test(DLL_DPP_data_test DLL_DPP_data_test.cpp)
vxn_api_test(robustness_test robustness_test.cpp)
vxn_api_test(firmware_api_test firmware_api_test.cpp)
vxn_api_test(streaming_test streaming_test.cpp FULL_RATE ALONE)
vxn_api_test(list_hold_back_test list_hold_back_test.cpp FULL_RATE)
target_compile_definitions(firmware_api_test PRIVATE VXN_FWPACK="$<TARGET_FILE:vxn-fwpack>")
# It seals containers itself, among them some that vxn-fwpack refuses to make.
target_include_directories(firmware_api_test PRIVATE ${CRYPTOPP_INCLUDE_DIR})
target_link_libraries(firmware_api_test PRIVATE ${CRYPTOPP_LIBRARY})
add_dependencies(firmware_api_test vxn-fwpack)
vxn_api_test(chain_ready_test chain_ready_test.cpp)
# Kills a simulator process as a board that loses power.
vxn_api_test(connection_loss_test connection_loss_test.cpp)
target_compile_definitions(connection_loss_test PRIVATE
    VXN_SIM_EXECUTABLE="$<TARGET_FILE:vxn-dpp-sim>")
add_dependencies(connection_loss_test vxn-dpp-sim)

# The list of the configuration record's fields against the record.
add_executable(configuration_fields_test configuration_fields_test.cpp)
target_link_libraries(configuration_fields_test PRIVATE VXN_DPP vxn_configuration_fields
                                                        GTest::gtest_main)
gtest_discover_tests(configuration_fields_test DISCOVERY_TIMEOUT 30)

# The answer waiter that the tools and the interface tests share, on its own.
add_executable(answer_waiter_test answer_waiter_test.cpp)
target_link_libraries(answer_waiter_test PRIVATE vxn_client VXN_DPP GTest::gtest_main)
vxn_concurrency_label(answer_waiter_test labels)
gtest_discover_tests(answer_waiter_test DISCOVERY_TIMEOUT 30 PROPERTIES ${labels})

add_executable(exit_without_close_test exit_without_close_test.cpp)
target_link_libraries(exit_without_close_test PRIVATE VXN_DPP vxn_sim)
add_test(NAME exit_without_close
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/exit_bound.sh 30 "late answer"
                 $<TARGET_FILE:exit_without_close_test>)
set_tests_properties(exit_without_close PROPERTIES TIMEOUT 60)

# The exported interface, as a C program sees it.
add_executable(c_api_test c_api_test.c)
target_link_libraries(c_api_test PRIVATE VXN_DPP)
target_compile_options(c_api_test PRIVATE -pedantic)
add_test(NAME c_api_test COMMAND c_api_test)

add_test(NAME exports_match_header
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/check_exports.sh $<TARGET_FILE:VXN_DPP>
                 ${PROJECT_SOURCE_DIR}/library/include/VXN_DPP.h)

# Tests of the board's data stores and decoders.
include(data_tests.cmake)

# The records of the commands on one chain, read back from a log file.
vxn_sim_test(command_records_test command_records_test.cpp)
target_link_libraries(command_records_test PRIVATE vxn_log_test_support)

# The records of the failures, read back from a log file.
add_executable(exceptions_test exceptions_test.cpp)
target_link_libraries(exceptions_test PRIVATE vxn_core_static vxn_log_test_support GTest::gtest_main)
gtest_discover_tests(exceptions_test DISCOVERY_TIMEOUT 30)

# The Python module, from Python scripts.
include(python_tests.cmake)
include(tango_tests.cmake)

# vxn-dpp's settings files, without a board.
add_executable(vxn_dpp_settings_test vxn_dpp_settings_test.cpp)
target_link_libraries(vxn_dpp_settings_test PRIVATE vxn_dpp_settings GTest::gtest_main)
gtest_discover_tests(vxn_dpp_settings_test DISCOVERY_TIMEOUT 30)

# vxn-dpp run as a child process against simulated chains embedded in the test.
# Its data files are read back by Debian's own Python 3, the one that has
# h5py and silx (the first python3 on PATH may be another).
find_program(VXN_DEBIAN_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_executable(vxn_dpp_tool_test vxn_dpp_tool_test.cpp)
target_link_libraries(vxn_dpp_tool_test PRIVATE vxn_sim GTest::gtest_main)
target_compile_definitions(vxn_dpp_tool_test PRIVATE
    VXN_READER_PYTHON="${VXN_DEBIAN_PYTHON3}"
    VXN_CHECK_FILE_SCRIPT="${CMAKE_CURRENT_SOURCE_DIR}/python/check_acquire_file.py"
    VXN_DPP_EXECUTABLE="$<TARGET_FILE:vxn-dpp>"
    VXN_LOGDUMP_EXECUTABLE="$<TARGET_FILE:vxn-logdump>"
    VXN_FWPACK_EXECUTABLE="$<TARGET_FILE:vxn-fwpack>")
add_dependencies(vxn_dpp_tool_test vxn-dpp vxn-logdump vxn-fwpack)
gtest_discover_tests(vxn_dpp_tool_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 400)
# vxn-dpp's command-line checks, its writes and its flash checks; the address
# check is also tested directly.
find_package(CLI11 REQUIRED)
add_executable(vxn_dpp_cli_test vxn_dpp_cli_test.cpp)
target_link_libraries(vxn_dpp_cli_test PRIVATE vxn_sim vxn_dpp_addresses GTest::gtest_main)
target_compile_definitions(vxn_dpp_cli_test PRIVATE
    VXN_DPP_EXECUTABLE="$<TARGET_FILE:vxn-dpp>"
    VXN_FWPACK_EXECUTABLE="$<TARGET_FILE:vxn-fwpack>")
add_dependencies(vxn_dpp_cli_test vxn-dpp vxn-fwpack)
gtest_discover_tests(vxn_dpp_cli_test DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 300)

# The NeXus data file, read back through the HDF5 C API; the writer's own
# main() also serves as the reader that a test starts while a file grows.
# The stream writer hands blocks to a thread of its own: a concurrency test.
add_executable(nexus_file_test nexus_file_test.cpp)
target_link_libraries(nexus_file_test PRIVATE vxn_nexus GTest::gtest)
vxn_concurrency_label(nexus_file_test labels)
gtest_discover_tests(nexus_file_test DISCOVERY_TIMEOUT 30 PROPERTIES ${labels})
# One small file of each mode, opened with h5py and silx as a user does.
add_executable(nexus_sample_writer nexus_sample_writer.cpp)
target_link_libraries(nexus_sample_writer PRIVATE vxn_nexus)
add_test(NAME nexus_files_in_python
         COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/python/check_nexus.py
                 $<TARGET_FILE:nexus_sample_writer>)
set_tests_properties(nexus_files_in_python PROPERTIES TIMEOUT 120
                     ENVIRONMENT "PYTHONDONTWRITEBYTECODE=1")

# cmake --install into a temporary prefix, then a C program built against it
# with pkg-config and with find_package.
if(VXN_SANITIZE)
    set(vxn_install_test_flags "-fsanitize=address,undefined")
endif()
add_test(NAME install_and_build_against
         COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/install_test.sh ${PROJECT_BINARY_DIR}
                 "${vxn_install_test_flags}")
set_tests_properties(install_and_build_against PROPERTIES TIMEOUT 120)
