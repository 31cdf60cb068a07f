# What `cmake --install` puts where (GNUInstallDirs, under any prefix, also
# one given only at install time with --prefix):
#
#   bin/                         tools for people: brxctl, velmo-tokenctl, velmo-extctl, ...
#   libexec/velmo/               daemons (brxd, velmo-kerneld, velmo-notifyd, pravellod)
#                                and token-driver extensions (quorbel)
#   lib/velmo/                   the platform's shared libraries
#   lib/velmo/bundles/<Name>/    loadable bundles with Info.json and their resources
#   share/velmo/extensions/      extension manifests naming the installed executables
#   share/velmo/entitlements/    the grants the installed programs need
#   lib/systemd/user/            user units: a socket unit per listener, a service per daemon
#
# Every RPATH is relative to $ORIGIN and every installed path is computed at
# install time, so nothing refers to the build tree and a prefix can be moved.
# `velmo-extctl register` copies the manifests and grants into a platform root.
# Included at the end of the top-level CMakeLists.txt, once every target exists.

include(GNUInstallDirs)

set(VELMO_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR}/velmo)
set(VELMO_INSTALL_LIBEXECDIR ${CMAKE_INSTALL_LIBEXECDIR}/velmo)
set(VELMO_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/velmo)
set(VELMO_INSTALL_BUNDLEDIR ${VELMO_INSTALL_LIBDIR}/bundles)
set(VELMO_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
    "Where the systemd user units go, relative to the install prefix")

# RPATH of a target installed in dest: the shared libraries' directory, from $ORIGIN.
function(velmo_install_rpath target dest)
  file(RELATIVE_PATH rel /${dest} /${VELMO_INSTALL_LIBDIR})
  if(rel STREQUAL "")
    set(rpath "$ORIGIN")
  else()
    set(rpath "$ORIGIN/${rel}")
  endif()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${rpath}")
endfunction()

# Every target defined under dir (recursively), skipping tests and benchmarks.
function(velmo_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub ${subdirs})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${sub})
    if(rel MATCHES "^(tests|bench)(/|$)")
      continue()
    endif()
    velmo_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} ${targets} PARENT_SCOPE)
endfunction()

velmo_collect_targets(${CMAKE_SOURCE_DIR} VELMO_PRODUCT_TARGETS)

# The platform's shared libraries, and the bundles (modules built into
# <build>/bundles/<Name>/).
foreach(t ${VELMO_PRODUCT_TARGETS})
  get_target_property(type ${t} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    velmo_install_rpath(${t} ${VELMO_INSTALL_LIBDIR})
    install(TARGETS ${t} LIBRARY DESTINATION ${VELMO_INSTALL_LIBDIR})
  elseif(type STREQUAL "MODULE_LIBRARY")
    get_target_property(out ${t} LIBRARY_OUTPUT_DIRECTORY)
    set(bundles_dir ${CMAKE_BINARY_DIR}/bundles/)
    string(LENGTH "${bundles_dir}" n)
    string(SUBSTRING "${out}" 0 ${n} head)
    string(SUBSTRING "${out}" ${n} -1 bundle)
    if(out AND head STREQUAL bundles_dir AND bundle MATCHES "^[^/]+$")
      velmo_install_rpath(${t} ${VELMO_INSTALL_BUNDLEDIR}/${bundle})
      install(TARGETS ${t} LIBRARY DESTINATION ${VELMO_INSTALL_BUNDLEDIR}/${bundle})
      # Info.json and the resources, as the build lays them out beside the module.
      install(DIRECTORY ${out}/ DESTINATION ${VELMO_INSTALL_BUNDLEDIR}/${bundle}
              PATTERN "*.so" EXCLUDE)
    endif()
  endif()
endforeach()

foreach(t brxctl velmo-tokenctl velmo-extctl velmo-cardreader)
  if(TARGET ${t})
    velmo_install_rpath(${t} ${CMAKE_INSTALL_BINDIR})
    install(TARGETS ${t} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
foreach(t brxd velmo-kerneld velmo-notifyd pravellod quorbel)
  if(TARGET ${t})
    velmo_install_rpath(${t} ${VELMO_INSTALL_LIBEXECDIR})
    install(TARGETS ${t} RUNTIME DESTINATION ${VELMO_INSTALL_LIBEXECDIR})
  endif()
endforeach()

# Where velmo-extctl finds the installed manifests and grants: relative to
# its own directory, so a moved prefix still works.
if(TARGET velmo-extctl)
  file(RELATIVE_PATH rel /${CMAKE_INSTALL_BINDIR} /${VELMO_INSTALL_DATADIR})
  target_compile_definitions(velmo-extctl PRIVATE VELMO_DATADIR_FROM_BINDIR="${rel}")
endif()

# A JSON file of the build (a manifest or a grant) installed with its
# "executable" naming the installed program. Runs at install time, so a
# prefix given to `cmake --install --prefix` is the one written.
function(velmo_install_json source dest name program)
  install(CODE "
    file(READ \"${source}\" text)
    set(exe \"\${CMAKE_INSTALL_PREFIX}/${VELMO_INSTALL_LIBEXECDIR}/${program}\")
    string(JSON text SET \"\${text}\" executable \"\\\"\${exe}\\\"\")
    file(WRITE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/${name}\" \"\${text}\\n\")
    message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${dest}/${name}\")
  ")
endfunction()

if(TARGET quorbel)
  velmo_install_json(${CMAKE_BINARY_DIR}/share/quorbel/quorbel.json
                     ${VELMO_INSTALL_DATADIR}/extensions quorbel.json quorbel)
  velmo_install_json(${CMAKE_BINARY_DIR}/share/quorbel/quorbel.entitlements.json
                     ${VELMO_INSTALL_DATADIR}/entitlements quorbel.json quorbel)
endif()
if(TARGET brxd)
  # Written by brxd/CMakeLists.txt; the slot watcher (-w) is a slot client.
  velmo_install_json(${CMAKE_BINARY_DIR}/share/brxd/brxd.entitlements.json
                     ${VELMO_INSTALL_DATADIR}/entitlements brxd.json brxd)
endif()

# systemd user units. Templates (*.in) get the installed daemons' directory;
# a daemon's units go in only when the daemon is built.
set(units_src ${CMAKE_SOURCE_DIR}/systemd/user)
set(VELMO_UNITS_velmo-kerneld velmo-kerneld.service.in velmo-kerneld.socket)
set(VELMO_UNITS_velmo-notifyd velmo-notifyd.service.in velmo-notifyd.socket)
set(VELMO_UNITS_brxd brxd@.service.in brxd-configuration@.socket brxd-token-server@.socket
    brxd-token-watcher@.socket brxd-slot-registry@.socket brxd-slot-client@.socket)
set(VELMO_UNITS_pravellod pravellod.service.in pravellod.socket)
foreach(daemon velmo-kerneld velmo-notifyd brxd pravellod)
  if(NOT TARGET ${daemon})
    continue()
  endif()
  foreach(unit ${VELMO_UNITS_${daemon}})
    if(unit MATCHES "^(.*)\\.in$")
      set(installed ${CMAKE_MATCH_1})
      install(CODE "
        set(VELMO_LIBEXECDIR \"\${CMAKE_INSTALL_PREFIX}/${VELMO_INSTALL_LIBEXECDIR}\")
        configure_file(\"${units_src}/${unit}\"
          \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELMO_SYSTEMD_USER_UNIT_DIR}/${installed}\" @ONLY)
        message(STATUS \"Installing: \$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${VELMO_SYSTEMD_USER_UNIT_DIR}/${installed}\")
      ")
    else()
      install(FILES ${units_src}/${unit} DESTINATION ${VELMO_SYSTEMD_USER_UNIT_DIR})
    endif()
  endforeach()
endforeach()
