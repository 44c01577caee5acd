# The Python module VXN_DPP in both interpreters, each against a simulator
# process of its own: the classic functions (addresses 127.0.50.x for Python
# 2, 127.0.51.x for Python 3) and the additions (127.0.56.x, 127.0.57.x).
#
# Under the address sanitizer the interpreter, which is not built with it,
# must load the sanitizer's run-time first, and the C++ run-time with it (the
# sanitizer looks for the C++ exception functions when it starts, and a C
# interpreter has not loaded them yet). The interpreter's own allocations at
# exit are not ours to check for leaks.
set(vxn_python_test_env "")
if(VXN_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
                    OUTPUT_VARIABLE vxn_asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so
                    OUTPUT_VARIABLE vxn_cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND vxn_python_test_env "LD_PRELOAD=${vxn_asan_runtime}:${vxn_cxx_runtime}"
         "ASAN_OPTIONS=detect_leaks=0:abort_on_error=1")
endif()

# The additions also compare default_configuration() with what
# `vxn-dpp settings` prints (VXN_DPP_TOOL).
function(vxn_python_test name script interpreter module_dir ip_base)
    add_test(NAME ${name}
             COMMAND ${interpreter} ${CMAKE_CURRENT_SOURCE_DIR}/python/${script})
    set_tests_properties(${name} PROPERTIES
        TIMEOUT 600
        ENVIRONMENT "VXN_MODULE_DIR=${module_dir};VXN_VERSION_HEADER=${VXN_GENERATED_INCLUDE_DIR}/VXN_DPP_version.h;VXN_SIM=$<TARGET_FILE:vxn-dpp-sim>;VXN_DPP_TOOL=$<TARGET_FILE:vxn-dpp>;VXN_IP_BASE=${ip_base};PYTHONPATH=${CMAKE_CURRENT_SOURCE_DIR}/python;PYTHONDONTWRITEBYTECODE=1;${vxn_python_test_env}")
endfunction()

# A module that was not built (its interpreter was not found, which the
# configure step reports) has no test.
if(VXN_PYTHON2_EXECUTABLE)
    vxn_python_test(python2_VXN_DPP test_VXN_DPP.py ${VXN_PYTHON2_EXECUTABLE}
                    ${VXN_PYTHON2_MODULE_DIR} 127.0.50)
    vxn_python_test(python2_VXN_DPP_additions test_VXN_DPP_additions.py
                    ${VXN_PYTHON2_EXECUTABLE} ${VXN_PYTHON2_MODULE_DIR} 127.0.56)
endif()
if(VXN_PYTHON3_EXECUTABLE)
    vxn_python_test(python3_VXN_DPP test_VXN_DPP.py ${VXN_PYTHON3_EXECUTABLE}
                    ${VXN_PYTHON3_MODULE_DIR} 127.0.51)
    vxn_python_test(python3_VXN_DPP_additions test_VXN_DPP_additions.py
                    ${VXN_PYTHON3_EXECUTABLE} ${VXN_PYTHON3_MODULE_DIR} 127.0.57)
endif()

# The package vxn_dpp (python/) under pytest, run by a Python 3 that has pytest
# and numpy (Debian's), against the extension of this build and simulator
# processes of their own: exceptions (127.0.52.x), data (127.0.53.x),
# commands and firmware (127.0.54.x), installs (127.0.55.x). The install test
# also runs the interpreter the extension was built for, which may lack numpy.
set(VXN_PYTEST_PYTHON3 /usr/bin/python3 CACHE FILEPATH
    "Python 3 with pytest and numpy that runs the tests of the package vxn_dpp")
if(VXN_PYTHON3_EXECUTABLE AND TARGET vxn-fwpack)
    execute_process(COMMAND ${VXN_PYTEST_PYTHON3} -c "import pytest, numpy"
                    RESULT_VARIABLE vxn_pytest_missing OUTPUT_QUIET ERROR_QUIET)
    if(vxn_pytest_missing)
        message(WARNING "${VXN_PYTEST_PYTHON3} lacks pytest or numpy: no tests of the package "
                        "vxn_dpp (set VXN_PYTEST_PYTHON3)")
    else()
        function(vxn_package_test name file ip_base)
            add_test(NAME ${name}
                     COMMAND ${VXN_PYTEST_PYTHON3} -m pytest -p no:cacheprovider -q
                             -o faulthandler_timeout=240
                             ${CMAKE_CURRENT_SOURCE_DIR}/python/package/${file}
                     WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
            set_tests_properties(${name} PROPERTIES
                TIMEOUT 300
                LABELS python
                ENVIRONMENT "PYTHONPATH=${PROJECT_SOURCE_DIR}/python:${VXN_PYTHON3_MODULE_DIR};PYTHONDONTWRITEBYTECODE=1;VXN_SIM=$<TARGET_FILE:vxn-dpp-sim>;VXN_FWPACK=$<TARGET_FILE:vxn-fwpack>;VXN_IP_BASE=${ip_base};VXN_SOURCE_DIR=${PROJECT_SOURCE_DIR};VXN_BUILD_DIR=${PROJECT_BINARY_DIR};VXN_CMAKE=${CMAKE_COMMAND};VXN_BUILT_FOR_PYTHON3=${VXN_PYTHON3_EXECUTABLE};${vxn_python_test_env}")
        endfunction()
        vxn_package_test(python3_package_errors test_errors.py 127.0.52)
        vxn_package_test(python3_package_data test_data.py 127.0.53)
        # Its list run streams at full rate (see full_rate in library_tests.cmake).
        set_tests_properties(python3_package_data PROPERTIES RESOURCE_LOCK full_rate)
        vxn_package_test(python3_package_commands test_commands.py 127.0.54)
        vxn_package_test(python3_package_flash test_flash.py 127.0.54)
        # What the install test checks is where cmake and pip put the files
        # and that each copy imports and runs: the same under the sanitizers,
        # whose code the other package tests run, while its installs (a pip
        # build, three copies) take the longest of any test there.
        if(NOT VXN_SANITIZE)
            vxn_package_test(python3_package_install test_install.py 127.0.55)
        endif()
    endif()
endif()
