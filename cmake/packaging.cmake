# The version in the programs that show it, and what `cmake --install` puts where, in two components:
#   board  the board program, from the PowerPC build: sbin/fenixboot
#   tools  the desk tools, from a native build: bin/fenix-image; with the simulator built, bin/boardsim
#          and, in libexec/fenixboot, boardsim's library, its device emulator, the stand-ins of the
#          simulated board's root filesystem and the native board program it boots
# `cmake --install BUILD --prefix DIR --component tools` installs one of them.
include(GNUInstallDirs)

target_compile_definitions(fenix-image PRIVATE FENIX_VERSION="${PROJECT_VERSION}")

# A native build's fenixboot runs the board's commands (mount, reboot) wherever it runs, so it never goes
# where a desk machine would run it: only the simulator's own directory holds it.
if(CMAKE_CROSSCOMPILING)
  install(TARGETS fenixboot RUNTIME DESTINATION ${CMAKE_INSTALL_SBINDIR} COMPONENT board)
endif()

# The desk tools come from a native build; a cross build's fenix-image stays in its build directory.
if(NOT CMAKE_CROSSCOMPILING)
  install(TARGETS fenix-image RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
endif()

if(FENIX_SIMULATOR)
  set(sim_home ${CMAKE_INSTALL_LIBEXECDIR}/fenixboot)
  install(PROGRAMS sim/boardsim DESTINATION ${sim_home} COMPONENT tools)
  install(DIRECTORY sim/boardsim_lib DESTINATION ${sim_home} COMPONENT tools
          FILES_MATCHING PATTERN "*.py" PATTERN "__pycache__" EXCLUDE)
  # Tells the installed boardsim that it is installed, and which version it is.
  file(RELATIVE_PATH sim_tools_dir ${CMAKE_INSTALL_FULL_LIBEXECDIR}/fenixboot ${CMAKE_INSTALL_FULL_BINDIR})
  configure_file(sim/installed.py.in ${CMAKE_BINARY_DIR}/sim-install/installed.py @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/sim-install/installed.py DESTINATION ${sim_home}/boardsim_lib
          COMPONENT tools)
  install(TARGETS fenixboot boardsim-devices RUNTIME DESTINATION ${sim_home} COMPONENT tools)
  install(TARGETS standin-flash-eraseall standin-rx standin-cmdlog-sh standin-cmdlog-tftp
          RUNTIME DESTINATION ${sim_home}/standins COMPONENT tools)
  install(TARGETS standin-duma LIBRARY DESTINATION ${sim_home}/standins COMPONENT tools NAMELINK_SKIP)
  install(DIRECTORY sim/standins/root DESTINATION ${sim_home}/standins COMPONENT tools USE_SOURCE_PERMISSIONS)
  # bin/boardsim is a relative link, so boardsim finds its library beside its real path under any prefix.
  file(RELATIVE_PATH sim_link ${CMAKE_INSTALL_FULL_BINDIR}
       ${CMAKE_INSTALL_FULL_LIBEXECDIR}/fenixboot/boardsim)
  file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/sim-install/bin)
  file(CREATE_LINK ${sim_link} ${CMAKE_BINARY_DIR}/sim-install/bin/boardsim SYMBOLIC)
  install(FILES ${CMAKE_BINARY_DIR}/sim-install/bin/boardsim DESTINATION ${CMAKE_INSTALL_BINDIR}
          COMPONENT tools)
endif()
