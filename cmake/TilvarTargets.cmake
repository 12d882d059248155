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
