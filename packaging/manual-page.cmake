# cmake -DIN=doc/sniffer.8 -DOUT=sniffer.8 -DVERSION=X.Y.Z -P manual-page.cmake
# Writes the manual page with the project's version in its title line: the
# sources' page names the program alone ("sniffer"), so that the version is
# said in one place, the project() of CMakeLists.txt.
file(READ "${IN}" page)
string(REGEX REPLACE "^(\\.TH [^\n]*\")sniffer(\")" "\\1sniffer ${VERSION}\\2" versioned "${page}")
if(versioned STREQUAL page)
  message(FATAL_ERROR "${IN}: no title line (.TH ... \"sniffer\" ...) to put the version in")
endif()
file(WRITE "${OUT}.new" "${versioned}")
file(RENAME "${OUT}.new" "${OUT}")
