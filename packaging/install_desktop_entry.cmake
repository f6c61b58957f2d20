# Run by `cmake --install` (packaging/CMakeLists.txt): writes the desktop entry with the installed
# program's full path and installs it. Given VELMORA_ENTRY_TEMPLATE and VELMORA_ENTRY_FILE.
set(program "${CMAKE_INSTALL_PREFIX}/bin/velmora")
# "%" starts a field code in Exec.
string(REPLACE "%" "%%" program "${program}")
# An argument holding a reserved character is quoted, with '"', '`', '$' and '\' escaped inside;
# the file's own escapes then double each backslash.
string(REGEX MATCH "[] \t\"'\\\\><~|&;$*?#()`[]" reserved "${program}")
if(reserved)
  string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" program "${program}")
  set(program "\"${program}\"")
endif()
string(REPLACE "\\" "\\\\" program "${program}")
set(VELMORA_EXEC "${program}")
configure_file("${VELMORA_ENTRY_TEMPLATE}" "${VELMORA_ENTRY_FILE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications" TYPE FILE FILES "${VELMORA_ENTRY_FILE}")
