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
