# Parts of the build that need packages a desk machine may lack. Without them the board program and
# fenix-image are still built; what is left out is said once, at configure time.
#   FENIX_UNIT_TESTS  the unit tests can be built (FENIX_TESTS and GoogleTest)
#   FENIX_SIMULATOR   the simulator and its board test programs can be built (FENIX_SIM, a native
#                     non-sanitizer build, and FUSE 3)

set(FENIX_UNIT_TESTS OFF)
if(FENIX_TESTS)
  if(CMAKE_CROSSCOMPILING)
    # The cross build compiles Debian's GoogleTest sources for the target.
    if(EXISTS /usr/src/googletest/CMakeLists.txt)
      set(FENIX_UNIT_TESTS ON)
    else()
      message(WARNING "GoogleTest sources not found in /usr/src/googletest (Debian: googletest): "
                      "the unit tests are not built")
    endif()
  else()
    find_package(GTest QUIET)
    if(GTest_FOUND)
      set(FENIX_UNIT_TESTS ON)
    else()
      message(WARNING "GoogleTest not found (Debian: libgtest-dev libgmock-dev): "
                      "the unit tests are not built")
    endif()
  endif()
endif()

set(FENIX_SIMULATOR OFF)
# The simulator is a desk tool, so native builds only; the sanitizer build is for the unit tests, and the
# programs that run inside the simulated board link statically, which the sanitizers' runtimes do not allow.
if(FENIX_SIM AND NOT CMAKE_CROSSCOMPILING AND NOT FENIX_SANITIZE)
  find_package(PkgConfig QUIET)
  if(PkgConfig_FOUND)
    pkg_check_modules(FENIX_FUSE3 QUIET fuse3)
  endif()
  if(FENIX_FUSE3_FOUND)
    set(FENIX_SIMULATOR ON)
  else()
    message(WARNING "FUSE 3 not found through pkg-config (Debian: pkg-config libfuse3-dev): the board "
                    "simulator and the board test programs are not built (-DFENIX_SIM=OFF silences this)")
  endif()
endif()
