# Fonts and their licence texts are taken from the installed Debian and npm packages,
# subset to the repertoire the kit draws, and compiled into the library as byte arrays.
set(UI_KIT_PYTHON /usr/bin/python3)  # Debian's interpreter carries fontTools
set(UI_KIT_LUCIDE "${CMAKE_CURRENT_SOURCE_DIR}/third_party/node_modules/lucide-static")
set(UI_KIT_INTER_DIR /usr/share/fonts/opentype/inter)
set(UI_KIT_MONO_DIR /usr/share/fonts/truetype/jetbrains-mono)
if(NOT EXISTS "${UI_KIT_LUCIDE}/font/lucide.ttf")
  message(FATAL_ERROR "lucide-static is missing: run scripts/setup (npm ci in ui_kit/third_party)")
endif()
execute_process(COMMAND ${UI_KIT_PYTHON} -c "import fontTools.subset" RESULT_VARIABLE fonttools_missing
                OUTPUT_QUIET ERROR_QUIET)
if(fonttools_missing)
  message(FATAL_ERROR "${UI_KIT_PYTHON} cannot import fontTools: install python3-fonttools")
endif()

# Latin-1 plus the punctuation the application's texts use (dashes, curly quotes, ellipsis,
# arrows, bullet and guillemets).
set(UI_KIT_TEXT_UNICODES "U+0020-007E,U+00A0-00FF,U+2013-2014,U+2018-201D,U+2022,U+2026,U+2039-203A,U+2190-2193,U+2212,U+2264-2265")
file(STRINGS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/icon_codepoints.txt" icon_lines REGEX "^U\\+")
set(icon_unicodes "")
foreach(line IN LISTS icon_lines)
  string(REGEX MATCH "^U\\+[0-9A-Fa-f]+" cp "${line}")
  list(APPEND icon_unicodes "${cp}")
endforeach()
list(JOIN icon_unicodes "," UI_KIT_ICON_UNICODES)

set(gen_dir "${CMAKE_CURRENT_BINARY_DIR}/embedded")
file(MAKE_DIRECTORY "${gen_dir}")
set(embedded_sources "")

function(ui_kit_embed_font symbol input unicodes)
  set(subset "${gen_dir}/${symbol}.font")
  set(out "${gen_dir}/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${UI_KIT_PYTHON} -m fontTools.subset "${input}" "--unicodes=${unicodes}"
            --output-file=${subset} --no-hinting --layout-features= --name-IDs=* --notdef-outline
    COMMAND ${CMAKE_COMMAND} -DINPUT=${subset} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake"
    DEPENDS "${input}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake"
            "${CMAKE_CURRENT_SOURCE_DIR}/cmake/icon_codepoints.txt"
    COMMENT "Subsetting and embedding ${symbol}"
    VERBATIM)
  set(embedded_sources ${embedded_sources} "${out}" PARENT_SCOPE)
endfunction()

function(ui_kit_embed_file symbol input)
  set(out "${gen_dir}/${symbol}.cpp")
  add_custom_command(
    OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -DINPUT=${input} -DOUTPUT=${out} -DSYMBOL=${symbol}
            -P "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake"
    DEPENDS "${input}" "${CMAKE_CURRENT_SOURCE_DIR}/cmake/embed.cmake"
    COMMENT "Embedding ${symbol}"
    VERBATIM)
  set(embedded_sources ${embedded_sources} "${out}" PARENT_SCOPE)
endfunction()

ui_kit_embed_font(inter_regular "${UI_KIT_INTER_DIR}/Inter-Regular.otf" "${UI_KIT_TEXT_UNICODES}")
ui_kit_embed_font(inter_medium "${UI_KIT_INTER_DIR}/Inter-Medium.otf" "${UI_KIT_TEXT_UNICODES}")
ui_kit_embed_font(inter_semibold "${UI_KIT_INTER_DIR}/Inter-SemiBold.otf" "${UI_KIT_TEXT_UNICODES}")
ui_kit_embed_font(mono_regular "${UI_KIT_MONO_DIR}/JetBrainsMono-Regular.ttf" "${UI_KIT_TEXT_UNICODES}")
ui_kit_embed_font(mono_medium "${UI_KIT_MONO_DIR}/JetBrainsMono-Medium.ttf" "${UI_KIT_TEXT_UNICODES}")
ui_kit_embed_font(lucide_icons "${UI_KIT_LUCIDE}/font/lucide.ttf" "${UI_KIT_ICON_UNICODES}")
ui_kit_embed_file(licence_inter /usr/share/doc/fonts-inter/copyright)
# Debian's copyright file of fonts-jetbrains-mono still names an older licence; the font
# declares OFL-1.1 itself, so its notice is built from the font's name table.
add_custom_command(
  OUTPUT "${gen_dir}/jetbrains_mono_licence.txt"
  COMMAND ${UI_KIT_PYTHON} "${CMAKE_CURRENT_SOURCE_DIR}/cmake/font_licence.py"
          "${UI_KIT_MONO_DIR}/JetBrainsMono-Medium.ttf" /usr/share/doc/fonts-inter/copyright
          "${gen_dir}/jetbrains_mono_licence.txt"
  DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/cmake/font_licence.py" "${UI_KIT_MONO_DIR}/JetBrainsMono-Medium.ttf"
  VERBATIM)
ui_kit_embed_file(licence_jetbrains_mono "${gen_dir}/jetbrains_mono_licence.txt")
ui_kit_embed_file(licence_lucide "${UI_KIT_LUCIDE}/LICENSE")

target_sources(ui_kit PRIVATE ${embedded_sources})
set_source_files_properties(${embedded_sources} PROPERTIES GENERATED TRUE SKIP_PRECOMPILE_HEADERS ON)
