# The interface's raster pictures and the window icon, drawn at build time from the logo
# (web/public/velmora-logo.svg) by tools/images/make-images.sh with rsvg-convert and ImageMagick.
# VELMORA_IMAGE_FILES lists the pictures that go into the embedded interface;
# VELMORA_WINDOW_ICON_CPP is the window icon's pixels as a source file for the configuration.
find_program(RSVG_CONVERT rsvg-convert)
find_program(IMAGEMAGICK_CONVERT convert)
if(NOT RSVG_CONVERT OR NOT IMAGEMAGICK_CONVERT)
  message(FATAL_ERROR "rsvg-convert and convert are needed to draw the interface's pictures: "
                      "run scripts/install-deps.sh (librsvg2-bin, imagemagick)")
endif()

set(VELMORA_IMAGES_DIR ${CMAKE_BINARY_DIR}/images)
set(VELMORA_IMAGE_FILES)
foreach(name favicon-16x16.png favicon-32x32.jpg apple-touch-icon.jpg android-chrome-192x192.jpg
             android-chrome-512x512.jpg og-image.png velmora-logo-large.png velmora-logo-rect.jpg
             velmora-logo-bg.jpg)
  list(APPEND VELMORA_IMAGE_FILES ${VELMORA_IMAGES_DIR}/${name})
endforeach()
set(VELMORA_WINDOW_ICON_RGBA ${VELMORA_IMAGES_DIR}/window-icon.rgba)
set(VELMORA_WINDOW_ICON_CPP ${VELMORA_IMAGES_DIR}/window_icon.cpp)

add_custom_command(
  OUTPUT ${VELMORA_IMAGE_FILES} ${VELMORA_WINDOW_ICON_RGBA}
  COMMAND sh ${PROJECT_SOURCE_DIR}/tools/images/make-images.sh ${PROJECT_SOURCE_DIR}/web ${VELMORA_IMAGES_DIR}
  DEPENDS ${PROJECT_SOURCE_DIR}/tools/images/make-images.sh ${PROJECT_SOURCE_DIR}/web/public/velmora-logo.svg
          ${PROJECT_SOURCE_DIR}/web/images/banner.svg
  COMMENT "Drawing the interface's pictures from the logo"
  VERBATIM)
add_custom_command(
  OUTPUT ${VELMORA_WINDOW_ICON_CPP}
  COMMAND ${CMAKE_COMMAND} -DIN=${VELMORA_WINDOW_ICON_RGBA} -DOUT=${VELMORA_WINDOW_ICON_CPP}
          -P ${PROJECT_SOURCE_DIR}/cmake/window_icon.cmake
  DEPENDS ${VELMORA_WINDOW_ICON_RGBA} ${PROJECT_SOURCE_DIR}/cmake/window_icon.cmake
  COMMENT "Compiling the window icon"
  VERBATIM)
add_custom_target(velmora_images DEPENDS ${VELMORA_IMAGE_FILES} ${VELMORA_WINDOW_ICON_CPP})
