# SPDX-License-Identifier: MIT
# Writes OUT, a C++ file with the keypad page's files as bytes and
# pinpad::control::findAsset(). Run as: cmake -DOUT=... -DDIR=... -P embed.cmake
# Each file, its path and its type (text, in UTF-8).
set(files "index.html|/|text/html" "keypad.css|/keypad.css|text/css"
          "keypad.js|/keypad.js|text/javascript")
set(code "// Generated from tools/pinpad-sim/keypad by embed.cmake.\n#include \"control_api.h\"\n\n#include <cstring>\n\nnamespace pinpad {\nnamespace control {\nnamespace {\n")
set(table "")
set(n 0)
foreach(entry IN LISTS files)
  string(REPLACE "|" ";" parts "${entry}")
  list(GET parts 0 file)
  list(GET parts 1 path)
  list(GET parts 2 type)
  file(READ ${DIR}/${file} hex HEX)
  string(LENGTH "${hex}" length)
  math(EXPR size "${length} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  string(APPEND code "const unsigned char kFile${n}[] = {${bytes}};\n")
  string(APPEND table "    {\"${path}\", \"${type}; charset=utf-8\", kFile${n}, ${size}},\n")
  math(EXPR n "${n} + 1")
endforeach()
string(APPEND code "const Asset kAssets[] = {\n${table}};\n}  // namespace\n\n"
  "const Asset *findAsset(const std::string &path) {\n"
  "  for (const Asset &asset : kAssets) {\n"
  "    if (path == asset.path) return &asset;\n"
  "  }\n  return nullptr;\n}\n\n}  // namespace control\n}  // namespace pinpad\n")
file(WRITE ${OUT}.tmp "${code}")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
