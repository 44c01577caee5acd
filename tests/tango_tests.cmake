# The Tango device server of the package (vxn-dpp-tango) under pytest, run by
# the Python 3 that has PyTango (Debian's python3-tango), against simulator
# processes and a server of its own on 127.0.87.x, with no Tango database.
# Under the sanitizers the server and the simulators are started with the
# same preloaded run-time as the test's interpreter (vxn_python_test_env,
# python_tests.cmake), which they inherit.
if(NOT TARGET vxn_python3 OR NOT VXN_PYTHON3_EXECUTABLE)
    return()
endif()
execute_process(COMMAND ${VXN_TANGO_PYTHON} -c "import tango, pytest, numpy"
                RESULT_VARIABLE vxn_tango_missing OUTPUT_QUIET ERROR_QUIET)
if(vxn_tango_missing)
    message(WARNING "${VXN_TANGO_PYTHON} lacks PyTango, pytest or numpy: no test of vxn-dpp-tango "
                    "(scripts/setup.sh installs python3-tango)")
    return()
endif()
add_test(NAME tango_device_server
         COMMAND ${VXN_TANGO_PYTHON} -m pytest -p no:cacheprovider -q -s
                 -o faulthandler_timeout=240
                 ${CMAKE_CURRENT_SOURCE_DIR}/python/tango/test_tango_server.py
         WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
set_tests_properties(tango_device_server PROPERTIES
    TIMEOUT 300
    LABELS "python;tango"
    ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/python:${VXN_PYTHON3_MODULE_DIR};PYTHONDONTWRITEBYTECODE=1;VXN_SIM=$<TARGET_FILE:vxn-dpp-sim>;VXN_TANGO_SERVER=${PROJECT_BINARY_DIR}/vxn-dpp-tango;VXN_DPP_TOOL=$<TARGET_FILE:vxn-dpp>;VXN_IP_BASE=127.0.87;${vxn_python_test_env}")
