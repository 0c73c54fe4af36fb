# Fills the installation paths into the man page and the systemd units, and
# compresses the man page and the Debian changelog as Debian expects (gzip
# -9n: no name, no time stamp).
# Run at configure time for the build tree's copy and again at install time,
# when the real prefix (/usr inside the Debian package) is known.
#
# Inputs: BQT_PACKAGING_DIR, BQT_RENDER_DIR, BQT_PREFIX, BQT_BINDIR, BQT_DOCDIR,
# BQT_VERSION, BQT_SCHEME, BQT_ENDPOINT, BQT_COMPRESS (ON to make the .1.gz
# as well).

foreach(dir BINDIR DOCDIR)
  if(IS_ABSOLUTE "${BQT_${dir}}")
    set(BQT_FULL_${dir} "${BQT_${dir}}")
  else()
    set(BQT_FULL_${dir} "${BQT_PREFIX}/${BQT_${dir}}")
  endif()
endforeach()

string(TOLOWER "${BQT_SCHEME}" BQT_SCHEME_LOWER)

configure_file(${BQT_PACKAGING_DIR}/brambleway-quillcraft-tool.1.in
               ${BQT_RENDER_DIR}/brambleway-quillcraft-tool.1 @ONLY)
foreach(unit brambleway-quillcraft-tool.service brambleway-quillcraft-tool.timer)
  configure_file(${BQT_PACKAGING_DIR}/systemd/${unit}.in ${BQT_RENDER_DIR}/${unit} @ONLY)
endforeach()

if(BQT_COMPRESS)
  foreach(source ${BQT_RENDER_DIR}/brambleway-quillcraft-tool.1 ${BQT_PACKAGING_DIR}/changelog.Debian)
    get_filename_component(name ${source} NAME)
    execute_process(
      COMMAND gzip -9 -n -c ${source}
      OUTPUT_FILE ${BQT_RENDER_DIR}/${name}.gz
      RESULT_VARIABLE gzip_status)
    if(NOT gzip_status EQUAL 0)
      message(FATAL_ERROR "gzip of ${name} failed: ${gzip_status}")
    endif()
  endforeach()
endif()
