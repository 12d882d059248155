find_package(GTest REQUIRED)
include(GoogleTest)

# The tiers scripts/test runs ctest by: `unit` (one process, fakes and in-memory fixtures),
# `sim` (the simulation's own parts: chip model, medium, ether), `integration` (real programs
# talking over loopback; the only tier whose failures scripts/test retries).
set(TILVAR_TEST_TIERS unit sim integration)

# tilvar_check_tier(NAME LABELS): stops the configure unless LABELS hold exactly one tier.
function(tilvar_check_tier name)
    set(tiers "")
    foreach(label ${ARGN})
        if(label IN_LIST TILVAR_TEST_TIERS)
            list(APPEND tiers ${label})
        endif()
    endforeach()
    list(LENGTH tiers n)
    if(NOT n EQUAL 1)
        message(FATAL_ERROR "test ${name}: labels '${ARGN}' must hold exactly one of the tiers "
                            "${TILVAR_TEST_TIERS}")
    endif()
endfunction()

# tilvar_add_test(NAME SOURCES src... LIBS lib... LABELS tier [subject...])
# One GoogleTest executable registered with ctest, its cases discovered one by one. LABELS
# name its tier (above) and any subject labels (`ctest -L meshcli`).
function(tilvar_add_test name)
    cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
    tilvar_check_tier(${name} ${T_LABELS})
    add_executable(${name} ${T_SOURCES})
    target_link_libraries(${name} PRIVATE ${T_LIBS} tilvar_test_support GTest::gmock
                                          GTest::gtest_main)
    # The fixture's header-only fakes (FakeRng.h) serve tests that do not link the fixture.
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixture)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_LIST ${name}_CASES)
    # Labels go on the discovered cases after discovery: passed through its PROPERTIES, a
    # list of labels arrives cut to its first one.
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${script} "if(${name}_CASES)\n"
         "  set_tests_properties(\${${name}_CASES} PROPERTIES LABELS \"${T_LABELS}\")\n"
         "endif()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
endfunction()

# tilvar_add_fuzzer(NAME SOURCES src... LIBS lib...): a libFuzzer executable in bin/.
function(tilvar_add_fuzzer name)
    cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS} tilvar_test_support)
    target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests/fixture)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
endfunction()

# tilvar_add_subdirs(): adds every direct subfolder that has a CMakeLists.txt.
macro(tilvar_add_subdirs)
    file(GLOB _children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
         ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT _children)
    foreach(_child ${_children})
        if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${_child}/CMakeLists.txt)
            add_subdirectory(${_child})
        endif()
    endforeach()
endmacro()

# tilvar_add_python_tests(MODULE [LABELS l...] [TIMEOUT s] [PORTS n] [PYTHON exe]
#                         [PYTHONPATH dirs]): the multi-process tests
# of a Python module in the current source folder (tests that start the real programs, on the
# base quorrel.testing), one ctest entry per test method so that they run in parallel. Each entry
# gets a range of n ports (default 60) of its own, in QUORREL_TEST_PORTS, so that entries
# running at the same time never share a port; the ranges start at TILVAR_TEST_PORTS_FIRST and
# end by TILVAR_TEST_PORTS_LAST, by default below 30000, where the default ports of interactive
# runs begin. Two build trees that run their tests at once need windows that do not overlap.
set(TILVAR_TEST_PORTS_FIRST 20000 CACHE STRING
    "first port of the multi-process tests' ranges (they stay below the ephemeral ports)")
set(TILVAR_TEST_PORTS_LAST 29999 CACHE STRING "last port the multi-process tests' ranges may take")
set_property(GLOBAL PROPERTY TILVAR_NEXT_TEST_PORT ${TILVAR_TEST_PORTS_FIRST})
set(TILVAR_TEST_PROGRAMS "${CMAKE_BINARY_DIR}/bin/quorrel;${CMAKE_BINARY_DIR}/bin/repeater;${CMAKE_BINARY_DIR}/bin/ether;${CMAKE_BINARY_DIR}/bin/meshcli")

# tilvar_next_test_ports(OUT n): the next free range of n ports, as FIRST-LAST.
function(tilvar_next_test_ports out n)
    get_property(_first GLOBAL PROPERTY TILVAR_NEXT_TEST_PORT)
    math(EXPR _last "${_first} + ${n} - 1")
    math(EXPR _next "${_last} + 1")
    # Interactive runs (quorrel up, the demo) take their default ports from 30000 up.
    if(_last GREATER TILVAR_TEST_PORTS_LAST)
        message(FATAL_ERROR "the multi-process tests need more ports than "
                            "${TILVAR_TEST_PORTS_FIRST}-${TILVAR_TEST_PORTS_LAST} holds; move "
                            "TILVAR_TEST_PORTS_FIRST/_LAST or give tests fewer ports")
    endif()
    set_property(GLOBAL PROPERTY TILVAR_NEXT_TEST_PORT ${_next})
    set(${out} "${_first}-${_last}" PARENT_SCOPE)
endfunction()

function(tilvar_add_python_tests module)
    cmake_parse_arguments(P "" "TIMEOUT;PORTS;PYTHON" "LABELS;PYTHONPATH" ${ARGN})
    if(NOT P_TIMEOUT)
        set(P_TIMEOUT 300)
    endif()
    if(NOT P_PORTS)
        set(P_PORTS 60)
    endif()
    if(NOT P_PYTHON)
        find_package(Python3 REQUIRED COMPONENTS Interpreter)
        set(P_PYTHON ${Python3_EXECUTABLE})
    endif()
    set(_path "${PROJECT_SOURCE_DIR}/tools/quorrel:${CMAKE_CURRENT_SOURCE_DIR}")
    foreach(_dir ${P_PYTHONPATH})
        set(_path "${_path}:${_dir}")
    endforeach()
    get_filename_component(_folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
    file(STRINGS ${module}.py _lines REGEX "^class [A-Za-z0-9]+\\(|^    def test_")
    set(_class "")
    foreach(_line ${_lines})
        if(_line MATCHES "^class ([A-Za-z0-9]+)\\(")
            set(_class ${CMAKE_MATCH_1})
        elseif(_line MATCHES "def (test_[A-Za-z0-9_]+)")
            tilvar_next_test_ports(_ports ${P_PORTS})
            set(_id ${_class}.${CMAKE_MATCH_1})
            add_test(NAME ${_folder}.${_id}
                     COMMAND ${P_PYTHON} -m unittest -v ${module}.${_id}
                     WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
            set_tests_properties(${_folder}.${_id} PROPERTIES
                LABELS "${P_LABELS}" TIMEOUT ${P_TIMEOUT}
                REQUIRED_FILES "${TILVAR_TEST_PROGRAMS}"
                ENVIRONMENT "TILVAR_BUILD=${CMAKE_BINARY_DIR};QUORREL_TEST_PORTS=${_ports};PYTHONPATH=${_path};PYTHONDONTWRITEBYTECODE=1")
        endif()
    endforeach()
endfunction()
