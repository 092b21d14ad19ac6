# monodar_man_page(PAGE SECTION): the man page PAGE (a file beside the calling CMakeLists.txt)
# gzipped as Debian keeps them, compressed at build time with no name or time stamp inside (-n),
# so the same page gives the same bytes, and installed under man<SECTION>.
find_program(MONODAR_GZIP gzip REQUIRED)
function(monodar_man_page page section)
  set(dir ${CMAKE_BINARY_DIR}/share/man/man${section})
  add_custom_command(OUTPUT ${dir}/${page}.gz
                     COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
                     COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/${page} ${dir}
                     COMMAND ${MONODAR_GZIP} -9 -n -f ${dir}/${page}
                     DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${page}
                     COMMENT "Compressing the man page ${page}"
                     VERBATIM)
  string(MAKE_C_IDENTIFIER "man_${page}" target)
  add_custom_target(${target} ALL DEPENDS ${dir}/${page}.gz)
  install(FILES ${dir}/${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()
