# Install rules shared by the two packages (included from the top-level
# CMakeLists.txt). Files that name other installed paths (units, the
# changelog, the AppStream release) are written at install time, so that
# `cmake --install build --prefix X` and the packages (prefix /usr) each get
# paths that hold in their own tree: the program in X/bin, the
# configuration in X/etc, or /etc for the /usr prefix as GNUInstallDirs has it.

include(GNUInstallDirs)

# Maintainer of both packages (control files and changelogs).
set(QUORVEL_MAINTAINER "QuorvelSoft Packaging <packages@quorvel.example>")

# Work folder for files made at install time.
set(QUORVEL_INSTALL_WORK ${PROJECT_BINARY_DIR}/packaging-install)

# Code run at install time before any of ours: where the configuration goes
# under the prefix in use, and the date stamped into the changelog and the
# AppStream release (SOURCE_DATE_EPOCH when set, so that packages rebuild
# byte for byte; scripts/package sets it from the last commit).
install(CODE [[
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(QUORVEL_SYSCONFDIR "/etc")
  else()
    set(QUORVEL_SYSCONFDIR "${CMAKE_INSTALL_PREFIX}/etc")
  endif()
  string(TIMESTAMP QUORVEL_DATE_RFC2822 "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(TIMESTAMP QUORVEL_DATE_ISO "%Y-%m-%d" UTC)
]] ALL_COMPONENTS)

# quorvel_install_rewritten(<source> <destination folder> <name> <component> [CONFIG])
# Installs <source> as <destination>/<name> (under the prefix; with CONFIG,
# under the configuration folder: /etc for the /usr prefix) with the packaged locations in it
# rewritten for the prefix in use: /usr/bin/ becomes <prefix>/bin/ and /etc/
# the configuration folder above. @QUORVEL_VERSION@ and @QUORVEL_DATE_ISO@
# are filled in too.
function(quorvel_install_rewritten source destination name component)
  cmake_parse_arguments(Q "CONFIG" "" "" ${ARGN})
  if(Q_CONFIG)
    set(base "\${QUORVEL_SYSCONFDIR}")
  else()
    set(base "\${CMAKE_INSTALL_PREFIX}")
  endif()
  set(work ${QUORVEL_INSTALL_WORK}/${component})
  install(CODE "
    file(READ [[${source}]] text)
    # The placeholders' @ made at run time: install scripts run under the old
    # rules that would expand @NAME@ written here.
    string(ASCII 64 at)
    string(REPLACE \"/usr/bin/\" \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/\" text \"\${text}\")
    string(REPLACE \"/etc/\" \"\${QUORVEL_SYSCONFDIR}/\" text \"\${text}\")
    string(REPLACE \"\${at}QUORVEL_VERSION\${at}\" \"${PROJECT_VERSION}\" text \"\${text}\")
    string(REPLACE \"\${at}QUORVEL_DATE_ISO\${at}\" \"\${QUORVEL_DATE_ISO}\" text \"\${text}\")
    file(MAKE_DIRECTORY [[${work}]])
    file(WRITE [[${work}/${name}]] \"\${text}\")
    file(INSTALL DESTINATION \"${base}/${destination}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES [[${work}/${name}]])
  " COMPONENT ${component})
endfunction()

# quorvel_install_gzipped(<source> <destination folder> <name> <component>)
# Installs <source> compressed as <destination>/<name>.gz (gzip -9n: no name
# or time stamp inside, as Debian wants manual pages and changelogs).
function(quorvel_install_gzipped source destination name component)
  set(work ${QUORVEL_INSTALL_WORK}/${component})
  install(CODE "
    file(MAKE_DIRECTORY [[${work}]])
    execute_process(COMMAND gzip -9nc [[${source}]] OUTPUT_FILE [[${work}/${name}.gz]]
                    RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0)
      message(FATAL_ERROR \"gzip ${source}: \${rc}\")
    endif()
    file(INSTALL DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${destination}\" TYPE FILE
         PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ FILES [[${work}/${name}.gz]])
  " COMPONENT ${component})
endfunction()

# quorvel_install_package_docs(<package> <component>)
# What every Debian package carries in /usr/share/doc/<package>: the
# copyright file and a changelog (one entry for this version); and the
# package's lintian overrides, each with its reason.
function(quorvel_install_package_docs package component)
  set(work ${QUORVEL_INSTALL_WORK}/${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/debian/${package}.lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${package} COMPONENT ${component})
  install(CODE "
    file(MAKE_DIRECTORY [[${work}]])
    file(WRITE [[${work}/changelog]]
\"${package} (${PROJECT_VERSION}) stable; urgency=medium

  * Release ${PROJECT_VERSION}; what changed is in README.md and the project's history.

 -- ${QUORVEL_MAINTAINER}  \${QUORVEL_DATE_RFC2822}
\")
  " COMPONENT ${component})
  quorvel_install_gzipped(${work}/changelog ${CMAKE_INSTALL_DATADIR}/doc/${package} changelog ${component})
endfunction()
