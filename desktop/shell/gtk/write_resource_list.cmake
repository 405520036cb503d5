# Writes the resource bundle's list: the page files of ui/ under
# /app/morvane/quillet/ui/ (each bundled font with its licence, which the
# font's terms require to travel with it), the shell's scripts, its policy
# and its icon under /app/morvane/quillet/shell/. The file is replaced only
# when its text changed, so an unchanged list rebuilds nothing.
file(GLOB_RECURSE page_files RELATIVE ${UI_DIR}
  ${UI_DIR}/*.html ${UI_DIR}/*.js ${UI_DIR}/*.css ${UI_DIR}/*.png ${UI_DIR}/*.svg
  ${UI_DIR}/node_modules/@fontsource/*.woff2 ${UI_DIR}/node_modules/@fontsource/LICENSE)
list(FILTER page_files EXCLUDE REGEX "^node_modules/.*\\.(js|css|html)$")
list(SORT page_files)

string(APPEND xml "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND xml "  <gresource prefix=\"/app/morvane/quillet/ui\">\n")
foreach(file IN LISTS page_files)
  string(APPEND xml "    <file alias=\"${file}\">${UI_DIR}/${file}</file>\n")
endforeach()
string(APPEND xml "  </gresource>\n")
string(APPEND xml "  <gresource prefix=\"/app/morvane/quillet/shell\">\n")
string(APPEND xml "    <file alias=\"bridge_page.js\">${SHELL_DIR}/bridge_page.js</file>\n")
string(APPEND xml "    <file alias=\"bridge_world.js\">${SHELL_DIR}/bridge_world.js</file>\n")
string(APPEND xml "    <file alias=\"content_security_policy.txt\">${POLICY}</file>\n")
string(APPEND xml "    <file alias=\"icons/128x128.png\">${ICON}</file>\n")
string(APPEND xml "  </gresource>\n</gresources>\n")

if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT "${old}" STREQUAL "${xml}")
  file(WRITE ${OUTPUT} "${xml}")
endif()
