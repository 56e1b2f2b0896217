# Writes the package's copyright file in Debian's machine-readable format from LICENSE, so
# the licence text exists in one place only.
# Usage: cmake -DLICENSE=FILE -DOUTPUT=FILE -DNAME=NAME -DCONTACT=ADDRESS -P debian-copyright.cmake
file(READ "${LICENSE}" text)
string(REPLACE "\r" "" text "${text}")
# Debian names the MIT licence "Expat"; another licence needs its own name here.
if(NOT text MATCHES "^MIT License\n")
  message(FATAL_ERROR "${LICENSE}: not the MIT licence, which is what ${CMAKE_CURRENT_LIST_FILE} names")
endif()

# The copyright lines, one holder to a line of the field.
string(REGEX MATCH "\nCopyright \\(c\\) [^\n]+(\nCopyright \\(c\\) [^\n]+)*" notices "${text}")
if(NOT notices)
  message(FATAL_ERROR "${LICENSE}: no \"Copyright (c)\" line")
endif()
string(REPLACE "\nCopyright (c) " "\n " holders "${notices}")
string(REGEX REPLACE "^\n " "" holders "${holders}")

# The licence text is what follows them; in the field every line is indented by one space
# and an empty line is written as " .".
string(FIND "${text}" "${notices}" start)
string(LENGTH "${notices}" length)
math(EXPR start "${start} + ${length}")
string(SUBSTRING "${text}" ${start} -1 terms)
string(REGEX REPLACE "^\n+" "" terms "${terms}")
string(REGEX REPLACE "\n+$" "" terms "${terms}")
string(REGEX REPLACE "[ \t]+\n" "\n" terms "${terms}")
# Twice, as the matches of a run of empty lines overlap.
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")

file(WRITE "${OUTPUT}" "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ${NAME}
Upstream-Contact: ${CONTACT}

Files: *
Copyright: ${holders}
License: Expat
 ${terms}
")
